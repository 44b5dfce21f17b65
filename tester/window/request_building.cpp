/*
 * Turns the tester's plain form values into request maps for the service. populateGlobals fills
 * the request globals (credentials, shared secret, host, port) from the connection fields, and
 * sendParamCommon calls it before building the common request from the rest of the form. That
 * common request is then laid under either the key/value table's rows (mergeSendKVS, after
 * tableRowsToKVS) or each checked test-plan row (buildPlanQueue). Both of those share a SendState:
 * a txnstart's v_id is kept there so that a later txnfinish can reuse it. Fresh ids come from the
 * IdSource through nextIdText.
 */
#include "tester/window/request_building.h"

#include <QStringList>

#include <initializer_list>

namespace {

bool iequals(const QString& text, const char* literal) {
  return text.compare(QLatin1String(literal), Qt::CaseInsensitive) == 0;
}

// True on the first case-insensitive match; an empty list gives false.
bool oneOf(const QString& text, std::initializer_list<const char*> literals) {
  for (const char* literal : literals) {
    if (iequals(text, literal)) return true;
  }
  return false;
}

// A combo box's value: its current item's data, or the typed text when the item has none;
// "None" in any case means no value.
QString boxValue(const QString& data, const QString& text) {
  // The item's data wins over the typed text: data "" with text "COM3" gives "COM3", while data
  // "None" gives an empty value even when text is typed.
  const QString value = data.isEmpty() ? text : data;
  return iequals(value, "None") ? QString() : value;
}

}  // namespace

bool splitLocation(const QString& location, QString& host, quint16& port) {
  // The last ':' is used, so the colons of an IPv6 address stay in the host part.
  const qsizetype colon = location.lastIndexOf(QLatin1Char(':'));
  if (colon < 0) return false;
  bool ok = false;
  // toUShort fails on an empty, non-numeric or out-of-range port: "host:70000" leaves ok false.
  port = location.mid(colon + 1).toUShort(&ok, 10);
  if (!ok) port = 0;
  // The host is written even when the port failed, so callers see both parts either way.
  host = location.left(colon);
  // An address with ':' in it (IPv6) is written in brackets before the port.
  if (host.contains(QLatin1Char(':')) && host.size() >= 2 && host.startsWith(QLatin1Char('[')) &&
      host.endsWith(QLatin1Char(']'))) {
    // "[::1]:8123" splits at index 5 into "[::1]" and 8123, and the host becomes "::1". A
    // bracketed host without ':' keeps its brackets.
    host = host.mid(1, host.size() - 2);
  }
  // A port of 0 is refused here, so "h:0" fails although it parsed.
  return ok && port != 0 && !host.isEmpty();
}

bool populateGlobals(const ConnectionFields& form, RequestGlobals& globals, QString& error) {
  // Starts from cleared globals, so a globalId from an earlier request never survives a
  // repopulate.
  globals.clear();
  globals.globalUsername = form.trevalaUsername;
  globals.globalPassword = form.trevalaPassword;
  globals.globalSharedSecret = form.vantrelSharedSecret;
  if (form.vantrelLocation.isEmpty()) {
    // Cleared again because the credentials were already copied in above.
    globals.clear();
    error = QStringLiteral("Error: Vantrel location cannot be empty");
    return false;
  }
  if (!splitLocation(form.vantrelLocation, globals.globalHost, globals.globalPort)) {
    globals.clear();
    error = QStringLiteral("Error: Could parse port from Vantrel location: %1").arg(form.vantrelLocation);
    return false;
  }
  return true;
}

KVSMap sendParamCommon(const CommonForm& form, RequestGlobals& globals, QString& error) {
  // On this failure the globals are already cleared and `error` is set by populateGlobals.
  if (!populateGlobals(form.connection, globals, error)) return {};
  const QString& action = form.vantrelAction;
  // Connectivity uses the item's data only; unlike path and type, it has no typed-text fallback.
  const QString connectivity = iequals(form.connectivityData, "None") ? QString() : form.connectivityData;
  const QString path = boxValue(form.devicePathData, form.devicePathText);
  const QString type = boxValue(form.deviceTypeData, form.deviceTypeText);
  // The path may be empty: a bare prefix such as "IP:" names the connectivity alone.
  const QString device = !connectivity.isEmpty() && !type.isEmpty() ? connectivity + path : QString();

  // Both checks look at the form's action; a row that replaces v_action later does not rerun them.
  if ((globals.globalUsername.isEmpty() || globals.globalPassword.isEmpty()) &&
      oneOf(action, {"txnrequest", "deviceload", "passthrough"})) {
    // Only txnrequest, deviceload and passthrough need credentials, matched in any case.
    error = QStringLiteral("Error: Trevala username and password cannot be empty");
    return {};
  }
  bool deviceOnly = false;
  // Flags are split on '|' without trimming: "foo|DeviceOnly" sets deviceOnly, but " deviceonly"
  // with a space does not.
  for (const QString& flag : form.vantrelFlags.split(QLatin1Char('|'))) deviceOnly = deviceOnly || iequals(flag, "deviceonly");
  // The device check applies only when a deviceonly flag is given and the action is txnrequest,
  // deviceload or deviceinfo.
  if ((device.isEmpty() || type.isEmpty()) && deviceOnly && oneOf(action, {"txnrequest", "deviceload", "deviceinfo"})) {
    error = QStringLiteral("Error: Device and device type cannot be empty");
    return {};
  }

  KVSMap request;
  // Username and password are always present in the request, even when empty.
  request.insert(QStringLiteral("username"), globals.globalUsername);
  request.insert(QStringLiteral("password"), globals.globalPassword);
  auto optional = [&request](const char* key, const QString& value) {
    if (!value.isEmpty()) request.insert(QLatin1String(key), value);
  };
  optional("v_sharedsecret", form.connection.vantrelSharedSecret);
  optional("v_flags", form.vantrelFlags);
  optional("v_cardclass", form.vantrelCardclass);
  // v_action is always inserted, even when the form's action is empty.
  request.insert(QStringLiteral("v_action"), action);
  optional("v_device", device);
  optional("v_devicetype", type);
  optional("v_deviceidlemessage", form.deviceIdleMessage);
  return request;
}

KVSMap mergeSendKVS(const KVSMap& common, const KVSMap& kvs, RequestGlobals& globals, SendState& state,
                    const IdSource& ids) {
  KVSMap request = common;
  // Cleared before the merge so that the v_id recorded below belongs to this request only.
  globals.globalId.clear();
  for (auto it = kvs.cbegin(); it != kvs.cend(); ++it) request.insert(it.key(), it.value());
  const QString idKey = QStringLiteral("v_id");
  // A missing or empty v_id, whether from the common request or the rows, gets a fresh id.
  if (request.value(idKey).isEmpty()) request.insert(idKey, nextIdText(ids));
  globals.globalId = request.value(idKey);
  state.startId = globals.globalId;
  // A txnstart's action stays recorded through the txnfinish that completes it.
  const QString vAction = request.value(QStringLiteral("v_action"));
  // An explicit "action" key is always recorded. Without one, a txnstart or txnfinish keeps the
  // recorded action (the comparison is case-sensitive here), and any other v_action forgets it.
  if (request.contains(QStringLiteral("action"))) {
    state.startAction = request.value(QStringLiteral("action"));
  } else if (vAction != QLatin1String("txnstart") && vAction != QLatin1String("txnfinish")) {
    state.startAction.clear();
  }
  // lastAmount changes only when the request carries an amount, so it stays at "1.00" until then.
  if (request.contains(QStringLiteral("amount"))) state.lastAmount = request.value(QStringLiteral("amount"));
  return request;
}

KVSMap tableRowsToKVS(const QList<QPair<QString, QString>>& rows) {
  KVSMap kvs;
  // Bottom-up, each insert replacing: the topmost of equal keys wins.
  for (auto it = rows.crbegin(); it != rows.crend(); ++it) kvs.insert(it->first.toLower(), it->second);
  return kvs;
}

PlanQueue buildPlanQueue(const KVSMap& common, const QList<PlanRow>& rows, SendState& state, const IdSource& ids) {
  PlanQueue queue;
  for (const PlanRow& row : rows) {
    // Unchecked rows and rows without a test are skipped silently.
    if (!row.checked || !row.test) continue;
    // Every test starts again from the common request, so no key of one reaches another.
    testplan_test_t test = *row.test;
    test.request = common;
    if (!test.action.isEmpty()) {
      test.request.insert(QStringLiteral("action"), test.action);
      // Each of these money actions gets its own fresh ordernum, together with fixed nsf and
      // laneid values.
      if (oneOf(test.action, {"sale", "redemption", "cashout", "preauth", "incremental"})) {
        test.request.insert(QStringLiteral("nsf"), QStringLiteral("yes"));
        test.request.insert(QStringLiteral("laneid"), QStringLiteral("1"));
        test.request.insert(QStringLiteral("ordernum"), nextIdText(ids));
      }
    }
    // The state is updated while the queue is built, before anything is sent. A txnfinish takes
    // the startId of the nearest txnstart above it in the plan, or of whatever the state held
    // before.
    if (iequals(test.v_action, "txnstart")) {
      state.startAction = test.action;
      state.startId = nextIdText(ids);
      test.request.insert(QStringLiteral("v_id"), state.startId);
    } else if (iequals(test.v_action, "txnfinish")) {
      test.request.insert(QStringLiteral("v_id"), state.startId);
    } else {
      // Other rows forget the start action but keep startId, and they get no v_id here beyond what
      // the common request carries.
      state.startAction.clear();
    }
    if (!test.amount.isEmpty()) test.request.insert(QStringLiteral("amount"), test.amount);
    // An empty v_action falls back to txnrequest only in the request; the txnstart/txnfinish check
    // above has already treated it as neither.
    test.request.insert(QStringLiteral("v_action"), test.v_action.isEmpty() ? QStringLiteral("txnrequest") : test.v_action);
    queue.tests.append(test);
  }
  if (queue.tests.isEmpty()) queue.error = QStringLiteral("No tests selected");
  return queue;
}
