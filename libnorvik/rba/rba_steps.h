// The steps RBA flows are made of. A send state queues one message and starts the operation
// timer; the wait state after it answers wait until its reply (or ACK) is queued and then stops
// the timer. When the timer fires first the operation ends with TIMEOUT (kd_engine.h).
#pragma once

#include "base/state_machine.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/rba/rba_message.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rba {

// Ids of the messages flows wait for.
inline constexpr std::int64_t kIdReset = 0;
inline constexpr std::int64_t kIdUnitData = 7;
inline constexpr std::int64_t kIdCardRemoved = 9;
inline constexpr std::int64_t kIdStatus = 11;
inline constexpr std::int64_t kIdVariable = 29;
inline constexpr std::int64_t kIdEmv = 33;
inline constexpr std::int64_t kIdConfigWrite = 60;
inline constexpr std::int64_t kIdConfigRead = 61;

// Operation timer periods.
inline constexpr std::uint64_t kRequestMs = 5000;   // resets, settings, pole, variables, configuration
inline constexpr std::uint64_t kStatusMs = 1000;    // heartbeat, status, reboot
inline constexpr std::uint64_t kEmvResetMs = 90000;  // a reset waiting behind an EMV exchange
inline constexpr std::uint64_t kCardRemovalMs = 150000;

// Queues `message` and starts the operation timer.
void send(KD_dev_t* dev, std::string_view message, std::uint64_t timeout_ms);
// The first queued message with id `id` (others are logged and dropped); the timer is stopped
// when it came.
std::optional<KD_rba_msg_t> take_reply(KD_dev_t* dev, std::int64_t id);

// The read of the serial number the terminal stores (configuration group 4, index 10).
std::string stored_serial_request();

// State: waits for the ACK of the message sent before, then stops the timer and goes on.
int st_ack_wait(KD_dev_t* dev, NextId* next);

// States: "11." with the status timer, and its reply taken and dropped.
int st_send_status(KD_dev_t* dev, NextId* next);
int st_status_reply(KD_dev_t* dev, NextId* next);

// The states of the chunked transfers (file upload, print): one sends the next chunk and goes
// on to the ACK wait, or to the verdict after the last chunk; the ACK wait goes back to it.
inline constexpr base::StateId kSendChunk = 2;
inline constexpr base::StateId kChunkAck = 3;
inline constexpr base::StateId kChunkVerdict = 4;

// State kChunkAck: waits for the ACK of the chunk just sent, stops the timer and goes back to
// kSendChunk.
int st_chunk_ack(KD_dev_t* dev, NextId* next);

// Post callback: the state goes on however its sub-machine ended.
int post_go_on(KD_dev_t* dev, int status, NextId* next);

// Puts the text of message `id` in the device's current language under key 39, where the
// display sub-flow (KD_dev_rba_flow_display_string) takes it.
void set_display_text(KD_dev_t* dev, KD_msg_t id);

// Pre callback of a pole-line step: a pole text once per transaction (a zero-amount
// operation after one was shown keeps it); skipped when there is no text to show.
bool pre_pole(KD_dev_t* dev, int* status, NextId* next);

}  // namespace rba
