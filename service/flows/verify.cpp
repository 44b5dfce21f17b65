/*
 * Builds the shared "Verify requested action" machine, which checks a POS request and chooses the
 * flow machine that will serve it. The record first gets an id unique in the registry. The
 * password check and the merchant lookup run next, and both are passed by for a passthrough whose
 * trantype cannot be MACed. Device actions and prompts jump straight to the flags check. A request
 * with a ttid at an Interac merchant may look the card up and change its action. Card class,
 * action, amount, food amount and flags are checked, the device and GUI verified, and the flow
 * stored in next_machine.
 */
#include "service/flows/verify.h"

#include <cstdio>
#include <string>

#include "base/money.h"
#include "base/random.h"
#include "base/text.h"
#include "libnorvik/core/kd_types.h"
#include "service/core/comm_trevala.h"
#include "service/core/devices_steps.h"
#include "service/core/gui.h"
#include "service/core/txn_amounts.h"
#include "service/core/txn_registry.h"
#include "service/core/vocab_tables.h"
#include "service/flows/cardtype_ttid.h"
#include "service/flows/chkpwd.h"
#include "service/flows/flow_seams.h"
#include "service/flows/merchinfo.h"
#include "service/flows/passthrough.h"

namespace {

// Each id must equal the number the builder gives that state, because states jump to them through
// *next.
constexpr base::StateId state_ttid_request = 6;
constexpr base::StateId state_passthrough_check = 8;
constexpr base::StateId state_flags = 13;
constexpr base::StateId state_device = 14;
constexpr base::StateId state_transition = 16;

// The size test comes first so substr never runs past a shorter text; example: "EBTFSsale" starts
// with "ebtfs", "ebt" does not.
bool starts_with_caseless(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::iequals(text.substr(0, prefix.size()), prefix);
}

bool is_action(const v_txn_t& txn, std::uint32_t actions) { return (txn.action & actions) != 0; }

// Sets the record's result and returns V_SM_ERROR, so each check refuses in one return and ends
// the machine in error.
int refuse(v_txn_t& txn, v_errcode_t code, std::string_view text) {
  v_txn_set_result(txn, code, text);
  return V_SM_ERROR;
}

// Whether the request's v_flags holds the word delayresponse, whatever else it holds.
bool asks_delayed_reply(const v_txn_t& txn) {
  v_flags_t bits = 0;
  // The words are parsed into bits, and only the delayresponse bit is tested.
  vocab::parse_words(vocab::flags, txn.request.get_or("v_flags"), bits, [](std::string_view) { return true; });
  return (bits & V_FLAG_DELAYRESPONSE) != 0;
}

// The flags of a request that only the terminal serves (the device actions, the prompts,
// passthroughmac): deviceonly, and delayresponse when the POS asked for it, so that its reply
// too waits until the terminal has been let go. Every other word of the POS is dropped.
v_flags_t deviceonly_flags(const v_txn_t& txn) {
  return V_FLAG_DEVICEONLY | (asks_delayed_reply(txn) ? V_FLAG_DELAYRESPONSE : 0);
}

// Device actions and prompts carry no card and no payment: they skip to the flags check with
// the deviceonly flags, in the record and in the request that the flags check reads.
int continue_deviceonly(v_txn_t& txn, base::NextId* next) {
  txn.flags = deviceonly_flags(txn);
  // The request is rewritten as well because state_verify_flags parses the request's v_flags;
  // after this it sees only deviceonly and, when asked, delayresponse.
  txn.request.set("v_flags", (txn.flags & V_FLAG_DELAYRESPONSE) != 0 ? "deviceonly|delayresponse" : "deviceonly");
  *next = state_flags;
  return V_SM_NEXT;
}

// A reqinput that names no terminal while a dialog is there is the dialog's to take: a phone
// number goes on as a guionly request to its phone page; the other known types are refused, as
// the dialog has no page for them. Unknown types, and any request without a dialog, are device
// prompts.
enum class input_on_dialog_t { no, phone, unsupported };

input_on_dialog_t input_on_dialog(const v_txn_t& txn) {
  // A reqinput naming a device, or one where v_gui_features() is 0, is always a device prompt;
  // only with no device named and a GUI present is the input type looked at.
  if (!txn.request.get_or("v_device").empty() || v_gui_features() == 0) return input_on_dialog_t::no;
  switch (v_get_inputtype(txn)) {
    case KD_INPUT_TYPE_PHONENUM: return input_on_dialog_t::phone;
    case KD_INPUT_TYPE_NONE: return input_on_dialog_t::no;
    default: return input_on_dialog_t::unsupported;
  }
}

int continue_guionly(v_txn_t& txn, base::NextId* next) {
  // guionly replaces every flag the POS gave, and the request is rewritten so the flags check
  // parses only that word.
  txn.flags = V_FLAG_GUIONLY;
  txn.request.set("v_flags", "guionly");
  *next = state_flags;
  return V_SM_NEXT;
}

bool pre_unless_unmacable_passthrough(v_txn_t* txn, int* status, base::NextId*) {
  // Used as the pre-hook of states 2 and 3. A passthrough whose trantype cannot be MACed returns
  // false with status V_SM_NEXT; every other record returns true, so the sub-machine runs.
  if (txn->action == V_ACTION_PASSTHROUGH && !v_trevala_could_mac_trantype(*txn)) {
    *status = V_SM_NEXT;
    return false;
  }
  return true;
}

// ---- States ---------------------------------------------------------------------------------------

int state_start(v_txn_t* txn, base::NextId*) {
  v_txn_registry_t& registry = txn->registry();
  // A non-empty v_id must be new in the registry or it is refused PENDING_TRAN; an empty v_id
  // counts as none.
  if (const std::string* v_id = txn->request.get("v_id"); v_id && !v_id->empty()) {
    if (!registry.uid_add(*v_id, *txn)) {
      return refuse(*txn, v_errcode_t::PENDING_TRAN, "Transaction id already exists");
    }
    return V_SM_NEXT;
  }
  // Without a v_id, txnstart is refused and every other action gets a drawn id.
  if (txn->action == V_ACTION_TXNSTART) {
    return refuse(*txn, v_errcode_t::INVALID_USE, "Transaction id required for txnstart");
  }
  // The loop ends only when uid_add accepts a drawn id; a drawn id already in use draws again.
  for (;;) {
    const std::string drawn = "v_int_id:" + std::to_string(base::random_u64());
    if (registry.uid_add(drawn, *txn)) return V_SM_NEXT;
  }
}

// state_disptach.
int state_dispatch(v_txn_t* txn, base::NextId* next) {
  const base::Dict& request = txn->request;
  // Device actions and prompts leave through continue_deviceonly to the flags check, skipping the
  // ttid, card class, action and amount checks. Required parameters are checked only for presence,
  // so an empty value passes. Every other action goes on to state 5.
  switch (txn->action) {
    case V_ACTION_DEVICELOAD:
    case V_ACTION_DEVICEINFO:
    case V_ACTION_DEVICEREBOOT:
    case V_ACTION_REQSIGNATURE:
      return continue_deviceonly(*txn, next);
    case V_ACTION_REQINPUT:
      // A phone-number input on the dialog goes guionly, another known type is refused, and
      // anything else falls through to a device prompt.
      switch (input_on_dialog(*txn)) {
        case input_on_dialog_t::phone: return continue_guionly(*txn, next);
        case input_on_dialog_t::unsupported:
          return refuse(*txn, v_errcode_t::DEVICE_ERROR, "Input type not supported by GUI");
        case input_on_dialog_t::no: break;
      }
      return continue_deviceonly(*txn, next);
    case V_ACTION_DEVICEUPLOAD:
      if (!request.contains("v_b64data")) return refuse(*txn, v_errcode_t::MISSING_PARAM, "Missing parameter: v_b64data");
      if (!request.contains("v_filename")) return refuse(*txn, v_errcode_t::MISSING_PARAM, "Missing parameter: v_filename");
      return continue_deviceonly(*txn, next);
    case V_ACTION_DEVICEPRINT:
      if (!request.contains("v_text")) return refuse(*txn, v_errcode_t::MISSING_PARAM, "Missing parameter: v_text");
      return continue_deviceonly(*txn, next);
    case V_ACTION_REQCONFIRM:
      if (!request.contains("v_message")) return refuse(*txn, v_errcode_t::MISSING_PARAM, "Missing parameter: v_message");
      return continue_deviceonly(*txn, next);
    default:
      return V_SM_NEXT;
  }
}

int state_ttid_start(v_txn_t* txn, base::NextId* next) {
  // The TTID lookup (state 6) runs only when the request has an action, the trantype can be MACed
  // and the merchant takes Interac. A ttid without an action is refused; every other case skips
  // states 6 and 7.
  if (txn->request.contains("ttid")) {
    if (txn->request.get_or("action").empty()) {
      return refuse(*txn, v_errcode_t::INVALID_PARAM, "Request with TTID must specify an action");
    }
    // merchinfo may be null here, since the merchant lookup is passed by for some passthroughs;
    // interac is then false.
    const bool interac = txn->merchinfo && (txn->merchinfo->merchant_flags & V_MERCH_FLAG_INTERAC) != 0;
    if (v_trevala_could_mac_trantype(*txn) && interac) {
      *next = state_ttid_request;
      return V_SM_NEXT;
    }
  }
  *next = state_passthrough_check;
  return V_SM_NEXT;
}

int state_ttid_process(v_txn_t* txn, base::NextId*) {
  // Without a cardtype in the lookup's answer the action stays as it was. Example: cardtype
  // "interac" becomes txnrequest; otherwise mac_required true gives passthroughmac with deviceonly
  // flags, and anything else gives passthrough.
  const std::string* cardtype = txn->srv_resp.get("cardtype");
  if (!cardtype) return V_SM_NEXT;
  if (base::iequals(*cardtype, "INTERAC")) {
    txn->action = V_ACTION_TXNREQUEST;
  } else if (base::is_true(txn->srv_resp.get_or("mac_required"))) {
    txn->action = V_ACTION_PASSTHROUGHMAC;
    txn->flags = deviceonly_flags(*txn);
  } else {
    txn->action = V_ACTION_PASSTHROUGH;
  }
  return V_SM_NEXT;
}

int state_check_passthrough(v_txn_t* txn, base::NextId* next) {
  // passthroughmac jumps to device verification and passthrough to the transition with flags not
  // given. Both skip the card class, amount and flags checks; other actions fall through to state
  // 9.
  if (txn->action == V_ACTION_PASSTHROUGHMAC) {
    txn->flags = deviceonly_flags(*txn);
    *next = state_device;
  } else if (txn->action == V_ACTION_PASSTHROUGH) {
    txn->flags = V_FLAGS_NOT_GIVEN;
    *next = state_transition;
  }
  return V_SM_NEXT;
}

int state_verify_cardclass(v_txn_t* txn, base::NextId*) {
  const std::string text(txn->request.get_or("v_cardclass"));
  if (text.empty()) return V_SM_NEXT;
  const std::string_view action = txn->request.get_or("action");
  v_cardclass_t cardclass = v_cardclass_from_str(text);
  // An EBT class named by the text or implied by the action's prefix overrides the parsed class,
  // EBTCB tested last. Example: text "ebtfs" with action "ebtcbsale" ends as EBTCB.
  if (base::iequals(text, "ebtfs") || starts_with_caseless(action, "ebtfs")) cardclass = V_CARDCLASS_EBTFS;
  if (base::iequals(text, "ebtcb") || starts_with_caseless(action, "ebtcb")) cardclass = V_CARDCLASS_EBTCB;
  // A class that reads as 0 is refused as invalid.
  if (cardclass == 0) return refuse(*txn, v_errcode_t::INVALID_PARAM, "Invalid card class: " + text);
  const v_cardclass_t supported = txn->merchinfo ? txn->merchinfo->cardclasses : 0;
  // Every bit of the class must be among the merchant's classes; with no merchinfo none are, so
  // any class given is refused.
  if ((supported & cardclass) != cardclass) {
    return refuse(*txn, v_errcode_t::INVALID_PARAM, "Merchant account does not support card class: " + text);
  }
  // The class is kept both as requested and as current; the food amount and flags checks read
  // txn->cardclass.
  txn->req_cardclass = cardclass;
  txn->cardclass = cardclass;
  return V_SM_NEXT;
}

int state_verify_action(v_txn_t* txn, base::NextId*) {
  if (!is_action(*txn, V_ACTION_TXNREQUEST | V_ACTION_TXNSTART)) return V_SM_NEXT;
  const std::string action(txn->request.get_or("action"));
  if (action.empty()) return refuse(*txn, v_errcode_t::MISSING_PARAM, "Missing parameter: action");

  const v_cardclass_t merchant_classes = txn->merchinfo ? txn->merchinfo->cardclasses : 0;
  const v_trevala_action_class_t action_class = v_trevala_action_get_type(*txn);
  // void reads as a return-type action but is refused for a merchant whose classes lack Interac.
  const bool void_without_interac = action_class == V_TREVALA_ACTION_RETURN && base::iequals(action, "void") &&
                                    (merchant_classes & V_CARDCLASS_INTERAC) == 0;
  if (action_class == V_TREVALA_ACTION_NONE || void_without_interac) {
    return refuse(*txn, v_errcode_t::INVALID_PARAM, "action '" + action + "' is not valid for a txnrequest");
  }
  const std::string mapped = v_trevala_ebt_mapped_type(*txn);
  // Permission is looked up by the EBT-mapped type name, which can differ from the request's
  // action; no merchinfo refuses.
  if (!txn->merchinfo || !txn->merchinfo->trantypes.contains(mapped)) {
    return refuse(*txn, v_errcode_t::INVALID_PARAM, "User does not have permission for action '" + mapped + "'");
  }
  return V_SM_NEXT;
}

int state_verify_amount(v_txn_t* txn, base::NextId*) {
  // Only txnrequest and txnfinish are checked; v_txn_verify_amount returns a fault with its code
  // and text, or nothing when the amount passes.
  if (!is_action(*txn, V_ACTION_TXNREQUEST | V_ACTION_TXNFINISH)) return V_SM_NEXT;
  if (const auto fault = v_txn_verify_amount(txn->request, txn->cardclass)) return refuse(*txn, fault->code, fault->text);
  return V_SM_NEXT;
}

int state_verify_foodamount(v_txn_t* txn, base::NextId*) {
  const std::string food(txn->request.get_or("v_foodamount"));
  // An empty value is read as none given, as an empty amount is.
  if (food.empty() || base::iequals(food, "maybe")) {
    // An EBTFS class needs a real food amount, and "maybe" counts as none here just as an empty
    // value does.
    if ((txn->cardclass & V_CARDCLASS_EBTFS) != 0) {
      return refuse(*txn, v_errcode_t::INVALID_PARAM,
                    "Invalid parameter: v_foodamount must be specified with EBTFS cardclass");
    }
    return V_SM_NEXT;
  }
  const std::string amount(txn->request.get_or("amount"));
  if (amount.empty()) {
    return refuse(*txn, v_errcode_t::INVALID_PARAM, "Invalid parameter: v_foodamount can only be specified with amount");
  }
  if (!base::is_money(food)) {
    return refuse(*txn, v_errcode_t::INVALID_PARAM, "Invalid parameter: v_foodamount is not a monetary format");
  }
  const std::optional<std::string> normal = base::money_normalise(food);
  if (!normal) {
    return refuse(*txn, v_errcode_t::INVALID_PARAM, "Invalid parameter: v_foodamount could not be determined");
  }
  if (*normal == "0.00") return refuse(*txn, v_errcode_t::INVALID_PARAM, "Invalid parameter: v_foodamount cannot be 0.00");
  // The normalised text replaces the request's value, so later steps read it; the zero test above
  // is made on that normalised form.
  txn->request.set("v_foodamount", *normal);

  const std::optional<std::int32_t> food_cents = base::money_to_cents(*normal);
  const std::optional<std::int32_t> amount_cents = base::money_to_cents(amount);
  // An amount that is not money was refused by the amount check; compared only when both read.
  if (food_cents && amount_cents && *food_cents > *amount_cents) {
    return refuse(*txn, v_errcode_t::INVALID_PARAM,
                  "Invalid parameter: food amount ($" + *normal + ") cannot be greater than amount ($" + amount + ")");
  }
  return V_SM_NEXT;
}

int state_verify_flags(v_txn_t* txn, base::NextId*) {
  // passthroughmac keeps only the deviceonly flags, with delayresponse when asked, and none of the
  // checks below apply to it.
  if (txn->action == V_ACTION_PASSTHROUGHMAC) {
    txn->flags = deviceonly_flags(*txn);
    return V_SM_NEXT;
  }
  std::string error;
  const v_flags_t flags = v_parse_flags(txn->request.get_or("v_flags"), error);
  if (flags == V_FLAGS_ERROR) return refuse(*txn, v_errcode_t::INVALID_PARAM, "Invalid parameter: " + error);
  txn->flags = flags;
  // With no flags given the record keeps V_FLAGS_NOT_GIVEN and no rule below is checked.
  if (flags == V_FLAGS_NOT_GIVEN) return V_SM_NEXT;

  const bool key = (flags & V_FLAG_KEY) != 0;
  if ((flags & V_FLAG_DEVICEONLY) && (flags & V_FLAG_GUIONLY)) {
    return refuse(*txn, v_errcode_t::INVALID_USE, "deviceonly and guionly flags cannot be specified together");
  }
  const std::uint32_t unkeyed_industries = V_MERCH_INDUSTRY_AUTOFUEL | V_MERCH_INDUSTRY_RESTSERVICE;
  // Keyed entry is refused for autofuel and restaurant-service merchants; with no merchinfo this
  // rule is passed by.
  if (key && txn->merchinfo && (txn->merchinfo->industry & unkeyed_industries) != 0) {
    return refuse(*txn, v_errcode_t::INVALID_USE, "keyed entry cannot be used for this industry");
  }
  if ((flags & V_FLAG_CVV) && !key) {
    return refuse(*txn, v_errcode_t::INVALID_USE, "cvv flags can only be specified with key flag");
  }
  const v_cardclass_t unkeyed_classes = V_CARDCLASS_DEBIT | V_CARDCLASS_EBTCB | V_CARDCLASS_INTERAC;
  // Debit, EBT cash benefit and Interac classes cannot be keyed, nor can an action whose name
  // starts with "ebtcb" under any class.
  if (key && (txn->cardclass & unkeyed_classes) != 0) {
    return refuse(*txn, v_errcode_t::INVALID_USE,
                  "the specified card class (" + std::string(txn->request.get_or("v_cardclass")) + ") cannot be keyed");
  }
  if (key && starts_with_caseless(txn->request.get_or("action"), "ebtcb")) {
    return refuse(*txn, v_errcode_t::INVALID_USE, "EBT CB cannot be keyed");
  }
  return V_SM_NEXT;
}

// The flow machine of each action; txnstart runs as txnrequest once its stage is set.
v_sm_def_t flow_of(const v_txn_t& txn) {
  switch (txn.action) {
    case V_ACTION_TXNSTART:
    case V_ACTION_TXNREQUEST:
      // A request with no device, or flagged guionly, runs the GUI flow instead of the terminal
      // flow.
      if (!txn.device || (txn.flags & V_FLAG_GUIONLY)) return v_create_state_machine_txn_gui();
      return v_create_state_machine_txn();
    case V_ACTION_CARDREQUEST: return v_create_state_machine_cardrequest();
    case V_ACTION_PASSTHROUGH: return v_create_state_machine_passthrough();
    case V_ACTION_PASSTHROUGHMAC: return v_create_state_machine_passthroughmac();
    case V_ACTION_DEVICELOAD: return v_create_state_machine_device_load();
    case V_ACTION_DEVICEINFO: return v_create_state_machine_device_info();
    case V_ACTION_DEVICEUPLOAD: return v_create_state_machine_device_upload();
    case V_ACTION_DEVICEPRINT: return v_create_state_machine_device_print();
    case V_ACTION_DEVICEREBOOT: return v_create_state_machine_device_reboot();
    case V_ACTION_REQSIGNATURE: return v_create_state_machine_reqsignature();
    case V_ACTION_REQCONFIRM: return v_create_state_machine_reqconfirm();
    case V_ACTION_REQINPUT: return v_create_state_machine_reqinput();
    // Any other action gets no flow, which state_set_next_sm refuses as INTERNAL_ERROR.
    default: return nullptr;
  }
}

int state_set_next_sm(v_txn_t* txn, base::NextId*) {
  // The txnstart stage is set before the flow is chosen, and flow_of gives txnstart the same
  // machines as txnrequest.
  if (txn->action == V_ACTION_TXNSTART) txn->txnstart_stage = v_txnstart_stage_t::REQUESTED;
  v_sm_def_t flow = flow_of(*txn);
  if (!flow) return refuse(*txn, v_errcode_t::INTERNAL_ERROR, "Cannot process action");
  // The chosen flow is held by the record in next_machine, to run after this machine ends.
  txn->next_machine = std::make_unique<v_txn_machine_t>(std::move(flow));

  // A terminal without a chip reader at a merchant that takes chips: the payment server is told
  // why the card was swiped.
  const bool emv_merchant = txn->merchinfo && (txn->merchinfo->merchant_flags & V_MERCH_FLAG_EMV) != 0;
  if (txn->device && emv_merchant && is_action(*txn, V_ACTION_TXNREQUEST | V_ACTION_TXNSTART) &&
      (txn->caps & KD_CAPS_EMV_CONTACT) == 0) {
    txn->nochipterm = true;
  }
  return V_SM_NEXT;
}

}  // namespace

// The state ids in this builder must match the constants above; only states 2 and 3 carry the
// passthrough pre-hook.
v_sm_def_t v_run_complex_action() {
  return v_sm_shared([] {
    return v_sm_builder("Verify requested action")
        .add_state(1, "Starting", state_start)
        .add_sub_machine(2, "Checking password", v_create_state_machine_chkpwd(), pre_unless_unmacable_passthrough)
        .add_sub_machine(3, "Getting merchant information", v_create_state_machine_merchinfo(),
                         pre_unless_unmacable_passthrough)
        .add_state(4, "Dispatching non-transaction requests", state_dispatch)
        .add_state(5, "Checking TTID", state_ttid_start)
        .add_sub_machine(state_ttid_request, "Requesting TTID information", v_create_state_machine_cardtype_ttid())
        .add_state(7, "Processing TTID action", state_ttid_process)
        .add_state(state_passthrough_check, "Checking passthrough", state_check_passthrough)
        .add_state(9, "Verifying requested card class", state_verify_cardclass)
        .add_state(10, "Verifying action", state_verify_action)
        .add_state(11, "Verifying amount", state_verify_amount)
        .add_state(12, "Verifying food amount", state_verify_foodamount)
        .add_state(state_flags, "Verifying flags", state_verify_flags)
        .add_sub_machine(state_device, "Verifying device", v_create_state_machine_verify_device())
        .add_sub_machine(15, "Verifying GUI", v_create_state_machine_verify_gui())
        .add_state(state_transition, "Transitioning to processing request", state_set_next_sm)
        .build();
  });
}
