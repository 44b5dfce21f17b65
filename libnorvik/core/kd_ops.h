// The exported device operations.
//
// Asynchronous operations answer a KD_result_t at once. 1 means started: the completion
// callback follows on the device's loop with the result code and the result dictionary. Any
// other value means nothing was started and no callback comes. The checks run in this order:
// no device or callback 5 INVALIDUSE; an operation runs 8 OPRUNNING; not open 9 NOTOPEN; the
// driver has no slot 2 FUNCNOTSUPPORTED; argument checks 5; then the driver's own answer.
//
// Amounts are in hundredths. Detail lines of the log show the length of sensitive text, never
// the text.
#pragma once

#include "base/codec.h"
#include "libnorvik/core/kd_dev.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// ---- Asynchronous operations ----

KD_result_t KD_dev_heartbeat(KD_dev_t* dev, KD_done_cb_t cb, void* arg);
KD_result_t KD_dev_remove_card(KD_dev_t* dev, KD_done_cb_t cb, void* arg);
KD_result_t KD_dev_load(KD_dev_t* dev, bool full, KD_done_cb_t cb, void* arg);
KD_result_t KD_dev_get_loadidentifier(KD_dev_t* dev, KD_done_cb_t cb, void* arg);  // result "loadid"
KD_result_t KD_dev_loas(KD_dev_t* dev, KD_done_cb_t cb, void* arg);               // result "loa"
KD_result_t KD_dev_info(KD_dev_t* dev, KD_done_cb_t cb, void* arg);               // "serialnum", ...
KD_result_t KD_dev_print(KD_dev_t* dev, std::span<const std::uint8_t> data, KD_done_cb_t cb, void* arg);
KD_result_t KD_dev_upload_file_data(KD_dev_t* dev, std::span<const std::uint8_t> data, std::string_view device_name,
                                    KD_done_cb_t cb, void* arg);
// Reads the local file (at most 10485760 bytes) after the start; 7 NOTFOUND when it cannot.
KD_result_t KD_dev_upload_file(KD_dev_t* dev, const std::string& path, std::string_view device_name, KD_done_cb_t cb,
                               void* arg);
KD_result_t KD_dev_display_string(KD_dev_t* dev, std::string_view text, KD_done_cb_t cb, void* arg);
// The message in the device's current language (an id without text shows nothing).
KD_result_t KD_dev_display_message(KD_dev_t* dev, KD_msg_t id, KD_done_cb_t cb, void* arg);
// Result "confirmed". An empty prompt answers 5.
KD_result_t KD_dev_confirm(KD_dev_t* dev, std::string_view prompt, KD_done_cb_t cb, void* arg);
KD_result_t KD_dev_confirm_msg(KD_dev_t* dev, KD_msg_t id, KD_done_cb_t cb, void* arg);
KD_result_t KD_dev_macverify(KD_dev_t* dev, std::string_view data, std::string_view mac, KD_done_cb_t cb, void* arg);
KD_result_t KD_dev_macgen(KD_dev_t* dev, std::string_view data, KD_done_cb_t cb, void* arg);
KD_result_t KD_dev_load_ms_keys(KD_dev_t* dev, std::string_view pin_key, std::string_view mac_key,
                                std::string_view data_key, KD_done_cb_t cb, void* arg);
KD_result_t KD_dev_signature(KD_dev_t* dev, KD_done_cb_t cb, void* arg);  // result "image"
KD_result_t KD_dev_nonfinancial_swipe(KD_dev_t* dev, KD_done_cb_t cb, void* arg);

// Payments. Answer 5 after the start for: (begin) amount 0, no interface, contact (2) without
// capability bit 1, contactless (4) without capability bit 2; (start) no interface.
KD_result_t KD_dev_payment_begin(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount, std::uint32_t interfaces,
                                 KD_done_cb_t cb, KD_emvstatus_cb_t emv_cb, void* arg);
KD_result_t KD_dev_payment_start(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount, std::uint32_t interfaces,
                                 std::int64_t card_wait_ms, KD_done_cb_t cb, KD_emvstatus_cb_t emv_cb, void* arg);
KD_result_t KD_dev_payment_start_cancel(KD_dev_t* dev, KD_done_cb_t cb, void* arg);
KD_result_t KD_dev_payment_continue(KD_dev_t* dev, std::uint64_t amount, bool debit, KD_done_cb_t cb,
                                    KD_emvstatus_cb_t emv_cb, void* arg);
// `icc` is the host's response TLV (hex). Empty data stand for "8A025A33": the terminal is told
// the host could not be reached. The could-not-go-online flag the driver gets is set when the
// data hold tag 8A (authorisation response code) "Z3" or "Y3" (KD_icc_could_not_go_online).
KD_result_t KD_dev_payment_complete(KD_dev_t* dev, std::string_view icc, KD_done_cb_t cb, KD_emvstatus_cb_t emv_cb,
                                    void* arg);

// The device's clock is set to the loop's wall clock, taken before the start.
KD_result_t KD_dev_set_datetime(KD_dev_t* dev, KD_done_cb_t cb, void* arg);
KD_result_t KD_dev_load_e2e_keys(KD_dev_t* dev, std::string_view package, bool reload, KD_done_cb_t cb, void* arg);
// KD_cardclass_t bits; 0 answers 5.
KD_result_t KD_dev_cardclass(KD_dev_t* dev, std::uint32_t classes, KD_done_cb_t cb, void* arg);
// Tip (kind 1) or cashback (any other kind) presets come from the load data's configuration
// field 1 or 2, a "|" list: positive numbers are presets (the first 6 are used), an entry
// starting with "o" allows another amount. No such field: 34 DEVICENOTLOADED.
KD_result_t KD_dev_select_amount(KD_dev_t* dev, std::uint32_t kind, KD_trantype_t type, std::uint64_t amount,
                                 KD_done_cb_t cb, void* arg);
// Type 0 answers 5 before anything is logged.
KD_result_t KD_dev_input(KD_dev_t* dev, KD_input_type_t type, KD_done_cb_t cb, void* arg);
KD_result_t KD_dev_pin(KD_dev_t* dev, std::string_view account, KD_pin_type_t type, KD_done_cb_t cb, void* arg);
KD_result_t KD_dev_keyed(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount, std::uint32_t verify,
                         KD_done_cb_t cb, void* arg);
// Sets the current language, and the default one too unless `transaction`.
KD_result_t KD_dev_set_language(KD_dev_t* dev, KD_lang_t lang, bool transaction, KD_done_cb_t cb, void* arg);
// Reboots the terminal; the operation completes once the device has reconnected and reopened.
KD_result_t KD_dev_reboot(KD_dev_t* dev, KD_done_cb_t cb, void* arg);
// Completes with 1 after `ms`.
KD_result_t KD_dev_delay(KD_dev_t* dev, std::uint64_t ms, KD_done_cb_t cb, void* arg);

// ---- Immediate ----

// The driver's capability mask (KD_caps_t bits); 0 for no device or no slot.
std::uint32_t KD_dev_capabilities(KD_dev_t* dev);
// The driver's answer; 5 for no device, 2 without slot.
KD_result_t KD_dev_update_pole(KD_dev_t* dev, std::string_view text);
// The device's own load data (it keeps it); nullptr when none.
KD_load_t* KD_dev_get_ld(KD_dev_t* dev);
// Replaces the device's load data by a copy of `ld`, or merges `ld` into it.
void KD_dev_set_ld(KD_dev_t* dev, const KD_load_t* ld, bool merge);
bool KD_dev_needs_reboot(KD_dev_t* dev);
bool KD_isop_running(KD_dev_t* dev);
KD_result_t KD_dev_set_current_language(KD_dev_t* dev, KD_lang_t lang);
KD_result_t KD_dev_set_default_language(KD_dev_t* dev, KD_lang_t lang);

// Cancels the running operation: 1 accepted (it ends with 19 "Cancel"); 5 when no operation
// runs or it has neither a flow nor a reboot in progress; 3 while the device closes.
KD_result_t KD_cancel(KD_dev_t* dev);

// ---- Signature image conversions (kd_sigcap.h) ----

// The bitmap of a Group 4 or Deflate TIFF file, rows starting on a byte, with its width and height.
std::optional<base::Bytes> KD_helper_tiffimage_to_bitstring(std::span<const std::uint8_t> tiff, std::uint32_t& width,
                                                            std::uint32_t& height);
// A Group 4 TIFF file of a bitmap whose width is a multiple of 8.
std::optional<base::Bytes> KD_helper_bitstring_to_tiffimage(std::span<const std::uint8_t> bits, std::uint32_t width,
                                                            std::uint32_t height);
