/*
 * Passes the command line to v_service_main and exits with its status.
 */
#include "service/core/startup.h"

int main(int argc, char** argv) { return v_service_main(argc, argv); }
