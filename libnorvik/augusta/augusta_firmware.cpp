// Firmware update: the reader restarts into its bootloader (a HID device with the serial number
// "Bootloader0001"), which is checked and sent the file in blocks: two header blocks, the data
// blocks at their addresses, and the footer, after which the reader restarts into the new
// firmware. Both restarts go through the core's automatic reboot.
//
// File layout: a 64-byte file header (bytes 18-21: the first block address, big-endian), header
// blocks 1 and 2 of 256 bytes (block 1 starts with the version and device name fields), the data
// blocks, and a 256-byte footer.

#include "base/codec.h"
#include "base/text.h"
#include "libnorvik/augusta/augusta.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/idtech/idtech_frame.h"

#include <string>

namespace {

// The connection text used while the reader runs its bootloader. st_receive_start swaps it in.
constexpr std::string_view kBootloaderSerial = "Bootloader0001";
constexpr std::size_t kFileHeader = 64;
constexpr std::size_t kHeaderBlock = 256;
constexpr std::size_t kFooter = 256;
// The file length minus this value is the length of the data blocks.
constexpr std::size_t kNonData = kFileHeader + 2 * kHeaderBlock + kFooter;  // 832
// Offset within the 64-byte file header.
constexpr std::size_t kAddressAt = 18;
// The exact length that a bootloader status reply must have.
constexpr std::size_t kBootloaderStatus = 28;
constexpr std::string_view kStatusPrefix = "Bootloader FW ";
constexpr std::size_t kBootloaderVersion = 7;
// Both the file check and the bootloader's block size use this unit. The block size must be a
// non-zero multiple of it.
constexpr std::uint32_t kBlockUnit = 1024;
// Passed with a count of 3 to the send of every block.
constexpr std::uint64_t kBlockResendMs = 3000;
constexpr std::uint64_t kBlockTimeoutMs = 12000;

// One length-prefixed text field of header block 1; nothing when it runs past the block.
struct FieldCheck {
  // The byte that must come before the field's one-byte length.
  std::uint8_t id;
  const char* wrong_format;
  const char* no_length;
  const char* no_text;
};
constexpr FieldCheck kVersionField = {0x01, "invalid firmware file, wrong format for firmware version field",
                                      "invalid firmware file, couldn't read length of firmware version string",
                                      "invalid firmware file, couldn't read firmware version"};
constexpr FieldCheck kNameField = {0x02, "invalid firmware file, wrong format for device name field",
                                   "invalid firmware file, couldn't read length of device name string",
                                   "invalid firmware file, couldn't read device name"};

// Reads the id byte, then a one-byte length, then that many bytes as text. The first check that
// fails sets error to that field's message. The cursor ends after the field, so the name field is
// read from where the version field ended.
bool read_field(base::Cursor& in, const FieldCheck& f, std::string_view& text, std::string& error) {
  if (in.read_byte() != f.id) {
    error = f.wrong_format;
    return false;
  }
  const auto length = in.read_byte();
  if (!length) {
    error = f.no_length;
    return false;
  }
  const auto bytes = in.read_text(*length);
  if (!bytes) {
    error = f.no_text;
    return false;
  }
  text = *bytes;
  return true;
}

// A text shorter than the prefix never matches.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::iequals(text.substr(0, prefix.size()), prefix);
}

// Four bytes, most significant first. For example, 00 01 20 00 gives 0x00012000.
std::uint32_t first_block_address(std::span<const std::uint8_t> file) {
  return static_cast<std::uint32_t>(file[kAddressAt]) << 24 | static_cast<std::uint32_t>(file[kAddressAt + 1]) << 16 |
         static_cast<std::uint32_t>(file[kAddressAt + 2]) << 8 | file[kAddressAt + 3];
}

// Ceiling division of the data length. For example, 832 + 2048 bytes with a block size of 1024
// gives 2.
std::uint64_t data_blocks(std::size_t length, std::uint64_t block_size) {
  return (length - kNonData + block_size - 1) / block_size;
}

// ---- Start ----

int st_send_start(KD_dev_t* dev, NextId*) {
  std::string error;
  std::string version;
  // fw_data holds the file that aug_upload_file stored. version receives the text of the version
  // field for the log line below.
  if (KD_augusta_check_firmware_file(aug_of(dev).fw_data, error, &version) != KD_RESULT_SUCCESS) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "%s", error.c_str());
    return kError;
  }
  KD_dev_log(dev, KD_LOG_INFO, "Loading Augusta firmware: %s", version.c_str());
  return KD_augusta_send_standard_request(dev, "78467A495246570000000000000000");
}

// Runs after the acknowledgement. It keeps the reader's connection text and swaps in the
// bootloader serial, so the reconnect goes to the bootloader. While bootloader_pending is set,
// KD_augusta_clear_state keeps the saved text and the file. It also lets aug_op_done restore the
// text if the operation ends abnormally. The verify and resume entry points are registered with
// the automatic reboot.
int st_receive_start(KD_dev_t* dev, NextId*) {
  const int status = KD_augusta_receive_empty_response(dev, "receive start update ack");
  if (status != kNext) return status;
  KD_augusta_t& aug = aug_of(dev);
  aug.saved_conn = dev->conn_text;
  dev->conn_text = kBootloaderSerial;
  aug.bootloader_pending = true;
  KD_mark_auto_reboot(dev, KD_augusta_firmware_verify, KD_augusta_firmware_resume);
  return kNext;
}

// ---- Verify ----

int st_request_status(KD_dev_t* dev, NextId*) { return KD_augusta_send_standard_request(dev, "784601"); }

int st_receive_status(KD_dev_t* dev, NextId*) {
  KD_augusta_reply_t reply;
  const int status = KD_augusta_receive_reply(dev, "receive bootloader status", {}, reply);
  if (status != kNext) return status;
  base::Cursor in = reply.cursor();
  std::uint32_t block_size = 0;
  std::string error;
  // On success this yields the bootloader's block size, which is at least 1024 and a multiple of
  // 1024.
  const KD_result_t parsed = KD_augusta_parse_bootloader_status(dev, in, block_size, error);
  if (parsed != KD_RESULT_SUCCESS) {
    KD_idtech_log_error(dev, parsed, "%s", error.c_str());
    return kError;
  }
  const std::vector<std::uint8_t>& file = aug_of(dev).fw_data;
  // The last block would reach past the data: refused before anything is sent.
  if (file.size() < kNonData || (file.size() - kNonData) % block_size != 0) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "Firmware size is not a multiple of bootloader block size");
    return kError;
  }
  // Block -2 is header block 1. The offset 64 points just past the file header. The address comes
  // from the file header. st_send_block reads all of these back.
  dev->store.set_int(KD_AUGUSTA_KEY_FW_BLOCK, -2);
  dev->store.set_uint(KD_AUGUSTA_KEY_FW_ADDRESS, first_block_address(file));
  dev->store.set_uint(KD_AUGUSTA_KEY_FW_OFFSET, kFileHeader);
  dev->store.set_uint(KD_AUGUSTA_KEY_FW_BLOCK_SIZE, block_size);
  return kNext;
}

// ---- Blocks ----

constexpr base::StateId kSendBlock = 1;

// The block counter runs through three phases. -2 and -1 are the two header blocks, logged as 1
// and 2. 0 to blocks-1 are the data blocks, each sent at its address, with the address advanced by
// the block size. After them comes the footer. Each command is "42", a 4-byte field, then the
// block's bytes in hex.
int st_send_block(KD_dev_t* dev, NextId*) {
  const std::vector<std::uint8_t>& file = aug_of(dev).fw_data;
  // The file has been lost if the state was cleared while no bootloader switch was pending.
  if (file.empty()) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "lost firmware file data after reboot");
    return kError;
  }
  const std::int64_t block = dev->store.get_int(KD_AUGUSTA_KEY_FW_BLOCK).value_or(-2);
  std::uint64_t offset = dev->store.get_uint(KD_AUGUSTA_KEY_FW_OFFSET).value_or(kFileHeader);
  std::uint64_t address = dev->store.get_uint(KD_AUGUSTA_KEY_FW_ADDRESS).value_or(0);
  const std::uint64_t block_size = dev->store.get_uint(KD_AUGUSTA_KEY_FW_BLOCK_SIZE).value_or(kBlockUnit);
  // For example, a file of 2880 bytes (832 + 2048) with a block size of 1024 is sent at offsets
  // 64, 320, 576 and 1600, then the footer at 2624. 2624 + 256 equals the file size.
  const std::int64_t blocks = static_cast<std::int64_t>(data_blocks(file.size(), block_size));
  std::string command = "42";
  std::size_t size = 0;
  if (block < 0) {
    command += block == -2 ? "00" : "01";
    command += "000000";
    size = kHeaderBlock;
    KD_dev_log(dev, KD_LOG_INFO, "Sending firmware header block %d of 2", static_cast<int>(block + 3));
  } else if (block < blocks) {
    KD_nga_write_len_ex(command, address & 0xFFFFFFFFu, 4);
    size = block_size;
    address += block_size;
    KD_dev_log(dev, KD_LOG_INFO, "Sending firmware data block %d of %d", static_cast<int>(block + 1),
               static_cast<int>(blocks));
  } else {
    command += "FFFFFFFF";
    size = kFooter;
    // The footer must be exactly the last 256 bytes of the file.
    if (offset + kFooter != file.size()) {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL,
                          "size inconsistency after final firmware block, possible software bug");
      return kError;
    }
    KD_dev_log(dev, KD_LOG_INFO, "Sending firmware footer block and verifying firmware integrity");
  }
  // Keeps subspan inside the file for every kind of block.
  if (offset > file.size() || file.size() - offset < size) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "size inconsistency after final firmware block, possible software bug");
    return kError;
  }
  command += base::hex_encode(std::span(file).subspan(offset, size));
  offset += size;
  // The progress is stored before the send, so the next call continues from the following block.
  dev->store.set_int(KD_AUGUSTA_KEY_FW_BLOCK, block + 1);
  dev->store.set_uint(KD_AUGUSTA_KEY_FW_OFFSET, offset);
  dev->store.set_uint(KD_AUGUSTA_KEY_FW_ADDRESS, address);
  return KD_augusta_send_request(dev, command, 3, kBlockResendMs, kBlockTimeoutMs);
}

// After each acknowledgement, the flow jumps back to the send state while file bytes are left.
// Once the footer has been acknowledged, the offset equals the file size. The automatic reboot is
// then marked without any callbacks.
int st_receive_block(KD_dev_t* dev, NextId* next) {
  const int status = KD_augusta_receive_empty_response(dev, "receive send block ack");
  if (status != kNext) return status;
  if (dev->store.get_uint(KD_AUGUSTA_KEY_FW_OFFSET).value_or(0) < aug_of(dev).fw_data.size()) {
    *next = kSendBlock;
    return kNext;
  }
  // The reader restarts into the new firmware; the core reconnects to it.
  KD_mark_auto_reboot(dev, nullptr, nullptr);
  return kNext;
}

}  // namespace

// Accepts only files longer than 832 bytes where size + 192 is a multiple of 1024, which means the
// data length is a multiple of 1024. For example, 832 + 3072 gives 4096 and is accepted. Header
// block 1 must then start with a version field beginning with "Version" and a name field beginning
// with "Augusta", both compared without regard to case. version is set before the name is checked.
KD_result_t KD_augusta_check_firmware_file(std::span<const std::uint8_t> file, std::string& error,
                                           std::string* version) {
  if (file.size() <= kNonData || (file.size() + kHeaderBlock - kFileHeader) % kBlockUnit != 0) {
    error = "invalid firmware file, file is truncated or wrong format";
    return KD_RESULT_INVALIDUSE;
  }
  base::Cursor in(file.subspan(kFileHeader, kHeaderBlock));
  std::string_view text;
  if (!read_field(in, kVersionField, text, error)) return KD_RESULT_INVALIDUSE;
  if (!starts_with_nocase(text, "Version")) {
    error = kVersionField.no_text;
    return KD_RESULT_INVALIDUSE;
  }
  if (version != nullptr) *version = text;
  if (!read_field(in, kNameField, text, error)) return KD_RESULT_INVALIDUSE;
  if (!starts_with_nocase(text, "Augusta")) {
    error = "invalid firmware file, device name was '" + std::string(text) + "', expected 'Augusta'";
    return KD_RESULT_INVALIDUSE;
  }
  return KD_RESULT_SUCCESS;
}

// Any reply that is not exactly 28 bytes is refused. For example, a block size of 2048 is
// accepted, while 0 and 1536 are refused.
KD_result_t KD_augusta_parse_bootloader_status(KD_dev_t* dev, base::Cursor& in, std::uint32_t& block_size,
                                               std::string& error) {
  // 28 bytes: "Bootloader FW ", one byte, the 7-character version, the block size (u16
  // little-endian) and 4 bytes that are not read.
  if (in.remaining() != kBootloaderStatus) {
    error = "Incorrect bootloader status response (the switch to bootloader mode earlier may have failed).";
    return KD_RESULT_DEVICE_ERROR;
  }
  const auto prefix = in.read_text(kStatusPrefix.size());
  if (!prefix || !base::iequals(*prefix, kStatusPrefix)) {
    error = "Incorrect initial string in bootloader status response";
    return KD_RESULT_DEVICE_ERROR;
  }
  in.skip(1);
  // The byte before the version is skipped, and the version is used only for logging.
  const std::string bootloader(in.read_text(kBootloaderVersion).value_or(""));
  KD_dev_log(dev, KD_LOG_INFO, "Loading with Augusta bootloader version %s", bootloader.c_str());
  const auto size = in.read_uint(2, base::UintKind::little_endian);
  if (!size || *size < kBlockUnit || *size % kBlockUnit != 0) {
    error = "Invalid block size in bootloader status response";
    return KD_RESULT_DEVICE_ERROR;
  }
  block_size = static_cast<std::uint32_t>(*size);
  return KD_RESULT_SUCCESS;
}

KD_flow_def_t KD_augusta_flow_firmware_start() {
  static const auto def = Builder("start reboot into bootloader mode")
                              .add_state(1, "Sending start update command", st_send_start)
                              .add_state(2, "Receiving start update ack", st_receive_start)
                              .build();
  return def;
}

KD_flow_def_t KD_augusta_flow_firmware_verify() {
  static const auto def = Builder("verify that reboot into bootloader mode worked")
                              .add_state(1, "Requesting bootloader status", st_request_status)
                              .add_state(2, "Receiving bootloader status", st_receive_status)
                              .build();
  return def;
}

// kSendBlock is the state that st_receive_block jumps back to.
KD_flow_def_t KD_augusta_flow_firmware_resume() {
  static const auto def = Builder("update firmware")
                              .add_state(kSendBlock, "Sending data block", st_send_block)
                              .add_state(2, "Receiving send data block ack", st_receive_block)
                              .build();
  return def;
}

// Installs the verify flow as the device's current flow. It returns KD_RESULT_INVALIDUSE when
// there is no Augusta record.
KD_result_t KD_augusta_firmware_verify(KD_dev_t* dev) {
  if (KD_augusta(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  KD_dev_set_flow(dev, KD_augusta_flow_firmware_verify());
  return KD_RESULT_SUCCESS;
}

// Restores the reader's own connection text, clears bootloader_pending, then installs the
// block-sending flow.
KD_result_t KD_augusta_firmware_resume(KD_dev_t* dev) {
  KD_augusta_t* aug = KD_augusta(dev);
  if (aug == nullptr) return KD_RESULT_INVALIDUSE;
  // The next reconnect goes to the reader under its own identity.
  dev->conn_text = aug->saved_conn;
  aug->bootloader_pending = false;
  KD_dev_set_flow(dev, KD_augusta_flow_firmware_resume());
  return KD_RESULT_SUCCESS;
}
