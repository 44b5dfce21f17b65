// Display messages: the 90 texts that drivers show on terminals and the service shows to users,
// in English, French and Spanish. The texts live in kd_msg_table.h.
#pragma once

#include "libnorvik/core/kd_types.h"

#include <cstdint>
#include <optional>
#include <string_view>

// Message ids.
enum KD_msg_t : std::uint32_t {
  KD_MSG_UNKNOWN = 1,
  KD_MSG_TRANSACTION_CANCELED = 2,
  KD_MSG_CANCELED = 3,
  KD_MSG_CANCEL = 4,
  KD_MSG_CARD_NOT_SUPPORTED = 5,
  KD_MSG_SWIPE_OR_USE_OTHER_CARD = 6,
  KD_MSG_FALLBACK_NOT_SUPPORTED = 7,
  KD_MSG_TRANSACTION_NOT_COMPLETED = 8,
  KD_MSG_TRANSACTION_NOT_APPROVED = 9,
  KD_MSG_APPROVED = 10,
  KD_MSG_THANK_YOU = 11,
  KD_MSG_YES = 12,
  KD_MSG_NO = 13,
  KD_MSG_TIP_PERCENT = 14,
  KD_MSG_TIP_AMOUNT = 15,
  KD_MSG_CASHBACK_AMOUNT = 16,
  KD_MSG_CASHBACK_MAX_EXCEEDED = 17,
  KD_MSG_OTHER = 18,
  KD_MSG_PURCHASE = 19,
  KD_MSG_RETURN = 20,
  KD_MSG_REFUND = 21,
  KD_MSG_CREDIT = 22,
  KD_MSG_DEBIT = 23,
  KD_MSG_GIFT = 24,
  KD_MSG_EBTFS = 25,
  KD_MSG_EBT_FOOD = 26,
  KD_MSG_EBTCB = 27,
  KD_MSG_EBT_CASH = 28,
  KD_MSG_BALANCE_INQUIRY = 29,
  KD_MSG_VERIFICATION = 30,
  KD_MSG_ACTIVATION = 31,
  KD_MSG_RELOAD = 32,
  KD_MSG_CASHOUT = 33,
  KD_MSG_ADMINISTRATIVE = 34,
  KD_MSG_NON_FINANCIAL = 35,
  KD_MSG_PLEASE_REMOVE_CARD = 36,
  KD_MSG_SELECT_PAYMENT_TYPE = 37,
  KD_MSG_PAYMENT_TYPE = 38,
  KD_MSG_BAD_READ = 39,
  KD_MSG_CHIP_READ_FAILED = 40,
  KD_MSG_TAP_FAILED = 41,
  KD_MSG_PLEASE_WAIT = 42,
  KD_MSG_CHEQUING = 43,
  KD_MSG_SAVINGS = 44,
  KD_MSG_SELECT_ACCOUNT = 45,
  KD_MSG_RETRY = 46,
  KD_MSG_FOOD_AMOUNT = 47,
  KD_MSG_PIN_ERROR = 48,
  KD_MSG_ACCOUNT_ERROR = 49,
  KD_MSG_ERROR = 50,
  KD_MSG_NOT_ACCEPTED = 51,
  KD_MSG_PLEASE_RETRY = 52,
  KD_MSG_DECLINED_BY_CARD = 53,
  KD_MSG_NOT_LOADED = 54,
  KD_MSG_DECLINED = 55,
  KD_MSG_LOADING = 56,
  KD_MSG_CONFIGURING = 57,
  KD_MSG_REBOOTING = 58,
  KD_MSG_DATA_SENT_TO_POS = 59,
  KD_MSG_AMOUNT = 60,
  KD_MSG_AMOUNT_OK = 61,
  KD_MSG_SELECT_LANGUAGE = 62,
  KD_MSG_SELECT_APPLICATION = 63,
  KD_MSG_SELECT_APP = 64,
  KD_MSG_APPLICATION_OK = 65,
  KD_MSG_PIN = 66,
  KD_MSG_ENTER_PIN_AND_OK = 67,
  KD_MSG_PIN_ERROR_RETRY = 68,
  KD_MSG_LAST_PIN_TRY = 69,
  KD_MSG_ZIP_CODE = 70,
  KD_MSG_ENTER_ZIP_CODE = 71,
  KD_MSG_PHONE_NUMBER = 72,
  KD_MSG_ENTER_PHONE_NUMBER = 73,
  KD_MSG_ENTER_INVOICE_NUMBER = 74,
  KD_MSG_PLEASE_SIGN = 75,
  KD_MSG_OR = 76,
  KD_MSG_AND = 77,
  KD_MSG_INSERT = 78,
  KD_MSG_SWIPE = 79,
  KD_MSG_TAP = 80,
  KD_MSG_INSERT_SWIPE_OR_TAP = 81,
  KD_MSG_INSERT_OR_TAP_CARD = 82,
  KD_MSG_INSERT_OR_SWIPE_CARD = 83,
  KD_MSG_SWIPE_OR_TAP_CARD = 84,
  KD_MSG_INSERT_CARD = 85,
  KD_MSG_SWIPE_CARD = 86,
  KD_MSG_TAP_CARD = 87,
  KD_MSG_UP = 88,
  KD_MSG_DOWN = 89,
  KD_MSG_SELECT = 90,
};

// The text of a message: Spanish for KD_LANG_ES, French for KD_LANG_FR, English for any other
// language value. Nothing for an id without text. The text is static.
std::optional<std::string_view> KD_msg_to_string(KD_lang_t lang, KD_msg_t id);

// The message of a transaction type (PURCHASE, REFUND, ...); message 1 (UNKNOWN) for any other
// type, so the answer is never empty.
std::string_view KD_trantype_to_str(KD_lang_t lang, KD_trantype_t type);

// The card prompt of an interface mask (KD_interface_t bits): 1 SWIPE CARD, 2 INSERT CARD,
// 3 INSERT OR SWIPE CARD, 4 TAP CARD, 5 SWIPE OR TAP CARD, 6 INSERT OR TAP CARD, 7 INSERT SWIPE
// OR TAP; nothing for any other mask.
std::optional<std::string_view> KD_interface_to_display_string(KD_lang_t lang, std::uint32_t interfaces);
