// The settings the service knows, as rows {id, "section/key", "section.key"}, in table order.
// The slash form is what the INI is read with; the dot form is only another spelling that a
// configuration-change request may use for a key.
#pragma once

#include <string_view>

enum v_settings_key_t : int {
  V_KEY_TREVALA_HOST = 1,
  V_KEY_TREVALA_PORT = 2,
  V_KEY_TREVALA_SSL_AUTH_CERT = 3,
  V_KEY_TREVALA_SSL_AUTH_KEY = 4,
  V_KEY_TREVALA_SSL_CADIR = 5,
  V_KEY_TREVALA_SSL_CERT_VALIDATE = 6,
  V_KEY_TREVALA_PERSIST_CONN = 7,
  V_KEY_TREVALA_SAFD_COMM = 8,
  V_KEY_VANTREL_PORT = 9,
  V_KEY_VANTREL_SHAREDSECRET = 10,
  V_KEY_VANTREL_LOCALONLY = 11,
  V_KEY_VANTREL_SSL_CADIR = 12,
  V_KEY_VANTREL_SSL_CERT = 13,
  V_KEY_VANTREL_SSL_KEY = 14,
  V_KEY_VANTREL_CARDWAIT = 15,
  V_KEY_VANTREL_IDLE_MESSAGE = 16,
  V_KEY_VANTREL_DEBUG = 17,
  V_KEY_VANTREL_LNVDEBUG = 18,
  V_KEY_VANTREL_UNSUPPORTEDCARD = 19,
  V_KEY_VANTREL_TIPPERCENT = 20,
  V_KEY_VANTREL_CASHBACKAMOUNT = 21,
  V_KEY_VANTREL_CASHBACKMAX = 22,
  V_KEY_VANTREL_NOCVMFLOOR = 23,
  V_KEY_VANTREL_RETURNBIN = 24,
  V_KEY_VANTREL_SIGNATURETIMEOUT = 25,
  V_KEY_VANTREL_GUIMODE = 26,
  V_KEY_VANTREL_SERIALQUIRKS = 27,
  V_KEY_DEVICE_SERVER_IPSERVER = 28,
  V_KEY_DEVICE_SERVER_SSLSERVER = 29,
  V_KEY_DEVICE_SERVER_SSL_CERT = 30,
  V_KEY_DEVICE_SERVER_SSL_KEY = 31,
  V_KEY_DEVICE_SERVER_SSL_CADIR = 32,
};

struct v_settings_key_row_t {
  v_settings_key_t id;
  std::string_view slash;
  std::string_view dot;
};

inline constexpr v_settings_key_row_t v_settings_keys[] = {
    {V_KEY_TREVALA_HOST, "trevala/host", "trevala.host"},
    {V_KEY_TREVALA_PORT, "trevala/port", "trevala.port"},
    {V_KEY_TREVALA_SSL_AUTH_CERT, "trevala/ssl_auth_cert", "trevala.ssl_auth_cert"},
    {V_KEY_TREVALA_SSL_AUTH_KEY, "trevala/ssl_auth_key", "trevala.ssl_auth_key"},
    {V_KEY_TREVALA_SSL_CADIR, "trevala/ssl_cadir", "trevala.ssl_cadir"},
    {V_KEY_TREVALA_SSL_CERT_VALIDATE, "trevala/ssl_cert_validate", "trevala.ssl_cert_validate"},
    {V_KEY_TREVALA_PERSIST_CONN, "trevala/persist_conn", "trevala.persist_conn"},
    {V_KEY_TREVALA_SAFD_COMM, "trevala/safd_comm", "trevala.safd_comm"},
    {V_KEY_VANTREL_PORT, "vantrel/port", "vantrel.port"},
    {V_KEY_VANTREL_SHAREDSECRET, "vantrel/sharedsecret", "vantrel.sharedsecret"},
    {V_KEY_VANTREL_LOCALONLY, "vantrel/localonly", "vantrel.localonly"},
    {V_KEY_VANTREL_SSL_CADIR, "vantrel/ssl_cadir", "vantrel.ssl_cadir"},
    {V_KEY_VANTREL_SSL_CERT, "vantrel/ssl_cert", "vantrel.ssl_cert"},
    {V_KEY_VANTREL_SSL_KEY, "vantrel/ssl_key", "vantrel.ssl_key"},
    {V_KEY_VANTREL_IDLE_MESSAGE, "vantrel/idle_message", "vantrel.idle_message"},
    // The four trailing blanks keep this spelling from ever matching a request key.
    {V_KEY_VANTREL_CARDWAIT, "vantrel/cardwait", "vantrel.cardwait    "},
    {V_KEY_VANTREL_DEBUG, "vantrel/debug", "vantrel.debug"},
    {V_KEY_VANTREL_LNVDEBUG, "vantrel/lnvdebug", "vantrel.lnvdebug"},
    {V_KEY_VANTREL_UNSUPPORTEDCARD, "vantrel/unsupportedcard", "vantrel.unsupportedcard"},
    {V_KEY_VANTREL_TIPPERCENT, "vantrel/tippercent", "vantrel.tippercent"},
    {V_KEY_VANTREL_CASHBACKAMOUNT, "vantrel/cashbackamount", "vantrel.cashbackamount"},
    {V_KEY_VANTREL_CASHBACKMAX, "vantrel/cashbackmax", "vantrel.cashbackmax"},
    {V_KEY_VANTREL_NOCVMFLOOR, "vantrel/nocvmfloor", "vantrel.nocvmfloor"},
    {V_KEY_VANTREL_RETURNBIN, "vantrel/returnbin", "vantrel.returnbin"},
    {V_KEY_VANTREL_GUIMODE, "vantrel/guimode", "vantrel.guimode"},
    {V_KEY_VANTREL_SERIALQUIRKS, "vantrel/serialquirks", "vantrel.serialquirks"},
    {V_KEY_VANTREL_SIGNATURETIMEOUT, "vantrel/signaturetimeout", "vantrel.signaturetimeout"},
    {V_KEY_DEVICE_SERVER_IPSERVER, "device_server/ipserver", "device_server.ipserver"},
    {V_KEY_DEVICE_SERVER_SSLSERVER, "device_server/sslserver", "device_server.sslserver"},
    {V_KEY_DEVICE_SERVER_SSL_CERT, "device_server/ssl_cert", "device_server.ssl_cert"},
    {V_KEY_DEVICE_SERVER_SSL_KEY, "device_server/ssl_key", "device_server.ssl_key"},
    {V_KEY_DEVICE_SERVER_SSL_CADIR, "device_server/ssl_cadir", "device_server.ssl_cadir"},
};

// Sections of the keys the service builds at run time, one key per device: the last idle
// message given for a device (by device uid) and the load id last loaded into a terminal (by
// serial number).
inline constexpr std::string_view v_settings_section_idle_message = "idle_message";
inline constexpr std::string_view v_settings_section_termload = "termload";
