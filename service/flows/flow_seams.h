// The flow machines that the request path (the dispatcher and the verification machine) starts,
// gathered from their modules.
#pragma once

#include <cstdint>
#include <string>

#include "service/flows/canceled.h"
#include "service/flows/card_request.h"
#include "service/flows/device_actions.h"
#include "service/flows/device_done.h"
#include "service/flows/device_load.h"
#include "service/flows/passthrough_mac.h"
#include "service/flows/sale.h"
#include "service/flows/sm_convention.h"
#include "service/flows/stand_alone.h"
#include "service/flows/verify_device.h"
#include "service/flows/verify_gui.h"
