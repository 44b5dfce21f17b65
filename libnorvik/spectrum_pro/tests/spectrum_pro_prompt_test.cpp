#include "spectrum_pro_rig.h"
