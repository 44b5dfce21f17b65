// The EMV configuration files of RBA terminals: "tlvtree" XML documents generated from a
// device's load data (kd_load.h). EMVCONTACT.XML holds the contact parameters, EMVCLESS.XML
// and EMVCLPR.XML the contactless ones (the second for PAN-retrieval transactions such as
// refunds). The flows that upload them are rba_flow_emv_contact.cpp and rba_flow_emv_cless.cpp.
//
// A document is
//   <tlvtree ver="1.0"> <node tag="0x0"> ... </node> </tlvtree>
// where every element below the root is a "node" whose "tag" is hex text ("0x9F06"); a leaf
// holds its value as text, a branch holds further nodes.
//
// Most leaves follow one rule (KD_dev_rba_add_xml_node): a value (from the load data or fixed),
// else the row's default; money read as cents; left-padded with "0" to the row's width, or cut
// to its right-most width characters (width 0: as it is); no node when there is no text.
#pragma once

#include "base/xml.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/core/kd_log.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The device file names of the contactless files: the regular one and the PAN-retrieval one.
inline constexpr std::string_view rba_cless_name = "EMVCLESS.XML";
inline constexpr std::string_view rba_cless_name_pan_retrieval = "EMVCLPR.XML";

// ---- Node builders ----

// The text of a node: `value`, else `fallback`; left-padded with "0" to `width`, or its last
// `width` characters when longer; width 0 keeps the whole text. Nothing when both texts are
// empty or when more than 30 characters of padding would be needed.
std::optional<std::string> KD_dev_rba_format_zero(std::string_view value, std::string_view fallback, std::size_t width);

// Writes the leaf <node tag="tag">text</node> under `parent` by the rule above; true when a
// node was written. With `money`, the value (else the fallback, else "0.00") is read as an
// amount and written as its number of cents; a value that does not read as an amount is
// logged at WARN on `log` and treated as empty.
bool KD_dev_rba_add_xml_node(base::XmlNode parent, std::string_view value, std::string_view fallback,
                             std::size_t width, std::string_view tag, bool money, const KD_log_dev_t* log = nullptr);

// The same with the value of a load-data field: of `aid` (its RID and the terminal behind it),
// or of the terminal when `aid` is empty; the contactless flag tries the contactless tables
// first (KD_load_get_emvfield).
bool KD_dev_rba_add_xml_node_field(const KD_load_t* ld, const KD_log_dev_t* log, base::XmlNode parent,
                                   KD_emvfield_t field, std::string_view aid, std::string_view fallback,
                                   std::size_t width, std::string_view tag, bool money, bool contactless);

// An amount as 8 upper-case hex digits of its cents ("12.34" -> "000004D2"); empty text, or text
// that is not an amount (logged at WARN with the node's tag), counts as 0.
std::string format_rs_threshold(const KD_log_dev_t* log, std::string_view value, std::string_view tag);

// ---- Documents ----

// The contact document (EMVCONTACT.XML) of the load data: the contact AIDs of every RID, the
// CAPKs and the terminal data. An AID of odd length is left out with a WARN line: its length
// prefix could not be written.
std::string KD_rba_gen_contact_xml(const KD_load_t* ld, const KD_log_dev_t* log = nullptr);

// The contactless document: every AID of the driver's contactless table, the CAPKs, the
// terminal data and the kernel and currency settings. `pan_retrieval` gives the EMVCLPR.XML
// variant, which differs in three Mastercard nodes only.
std::string KD_rba_gen_cless_xml(const KD_load_t* ld, bool pan_retrieval, const KD_log_dev_t* log = nullptr);
