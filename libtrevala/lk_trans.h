// One request to the payment server and its answer, on an LK_conn (libtrevala/lk_conn.h).
//
// Life: LK_trans_new, LK_trans_set_param ..., LK_trans_send once, then one event (16, 17 or
// 18) on the connection's callback, then LK_trans_delete. The caller owns the transaction;
// deleting it (also from inside a callback, also while it waits for its answer) guarantees
// that no callback mentions it afterwards, and an answer that still arrives is dropped.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/dict.h"
#include "libtrevala/lk_conn.h"

// What LK_trans_response_type answers.
enum class LK_response_type : int {
  none = 0,  // no answer (yet)
  kv = 1,    // key/value pairs: LK_trans_response_dict, LK_trans_response_param
  raw = 2,   // raw comma-separated text: LK_trans_response_raw
};

class LK_trans {
public:
  ~LK_trans();
  LK_trans(const LK_trans&) = delete;
  LK_trans& operator=(const LK_trans&) = delete;

  struct Impl;
  explicit LK_trans(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

private:
  std::unique_ptr<Impl> impl_;
};

// A new, empty transaction on the connection.
std::unique_ptr<LK_trans> LK_trans_new(LK_conn& conn);

// Anything the caller wants to find again from the callback (its transaction record).
void LK_trans_set_userdata(LK_trans& trans, std::any data);
const std::any& LK_trans_get_userdata(const LK_trans& trans);
// The user data as T*, or nullptr when it holds something else.
template <typename T>
T* LK_trans_userdata(const LK_trans& trans) {
  auto* p = std::any_cast<T*>(&LK_trans_get_userdata(trans));
  return p ? *p : nullptr;
}

// Copies one request pair; a key given twice (in any case) keeps its last value. False when
// already sent, or for a pair that cannot travel (empty key, or a key holding "=", CR, LF or
// framing bytes or with leading or trailing spaces; a value holding framing bytes). Any
// other value travels unchanged, CR, LF and '"' included.
bool LK_trans_set_param(LK_trans& trans, std::string_view key, std::string_view value);

// LK_trans_set_param for every pair of params, which the transaction takes over (its clear
// text is wiped with the transaction's own copy). False when any pair was refused; the others
// are set all the same.
bool LK_trans_set_params(LK_trans& trans, base::Dict params);

// Sends the request, connecting first when the connection is not up. True when it is under
// way (an event will follow); false when it was already sent or its connection is gone.
// The request pairs are wiped once the frame is built.
bool LK_trans_send(LK_trans& trans);

// Whether the request was handed to the network. A transaction that ends without an answer
// (17 or 18) after that has an unknown outcome: the server may have acted on it. One that
// ends before was never seen by the server.
bool LK_trans_written(const LK_trans& trans);

LK_response_type LK_trans_response_type(const LK_trans& trans);
// The raw text of a type 2 answer; empty otherwise.
std::string_view LK_trans_response_raw(const LK_trans& trans);
// The pairs of a key/value answer in arrival order, caseless keys; empty otherwise. The
// caller copies what it keeps beyond the transaction.
const base::Dict& LK_trans_response_dict(const LK_trans& trans);
// Moves the pairs of a key/value answer out to the caller, for one that keeps them beyond the
// transaction: LK_trans_response_dict is empty afterwards.
base::Dict LK_trans_take_response_dict(LK_trans& trans);
// One value of a key/value answer (any case of the key); nullopt when absent.
std::optional<std::string_view> LK_trans_response_param(const LK_trans& trans, std::string_view key);

// Frees the transaction (also accepts nullptr). No callback mentions it afterwards.
void LK_trans_delete(std::unique_ptr<LK_trans> trans);
