#include "platform/snmp/netsnmp_api.h"

#include <mutex>

#include "platform/net/tls_context.h"
#include "platform/snmp/snmp_client.h"

namespace platform::snmp {
namespace {

// Before any session: no configuration or persistent files are read or
// written (the agent has none, and root's ~/.snmp must not change what we
// send), no MIB is parsed (we speak numeric OIDs only), and the library's own
// log goes nowhere, its errors reach us through the sessions.
void setUp(const NetSnmpApi& api) {
  // The library initialises OpenSSL as it would for a program of its own,
  // configuration file included, unless that has been done already.
  initTlsLibrary();
  api.netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  api.netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  api.netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  api.netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  api.netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_ERRORS, 0);
  api.netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
  api.netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, "/nonexistent");
  api.netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_EMERG);
  api.init_snmp("tarvelo-agent");
}

const NetSnmpApi* load() {
  // Kept for the life of the process, as is the library once set up.
  auto* api = new NetSnmpApi;
#define TARVELO_NETSNMP_FILL_FUNCTION(name) api->name = &::name;
  TARVELO_NETSNMP_FUNCTIONS(TARVELO_NETSNMP_FILL_FUNCTION)
#undef TARVELO_NETSNMP_FILL_FUNCTION
#define TARVELO_NETSNMP_FILL_OID(name) api->name = ::name;
  TARVELO_NETSNMP_OIDS(TARVELO_NETSNMP_FILL_OID)
#undef TARVELO_NETSNMP_FILL_OID
  setUp(*api);
  return api;
}

}  // namespace

Result<const NetSnmpApi*> netSnmpApi() {
  static std::once_flag once;
  static const NetSnmpApi* loaded = nullptr;
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

Status loadLibrary() {
  auto api = netSnmpApi();
  if (!api.ok()) return api.error();
  return {};
}

}  // namespace platform::snmp
