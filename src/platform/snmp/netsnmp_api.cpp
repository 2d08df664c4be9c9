#include "platform/snmp/netsnmp_api.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/snmp/snmp_client.h"

namespace platform::snmp {
namespace {

// The package names are what an operator types, so the error gives them for
// the two families most hosts run.
constexpr const char* kInstallHint =
    "install the net-snmp library package (libsnmp40 on Debian, net-snmp-libs on RHEL)";

struct NameSlot {
  std::mutex mutex;
  // net-snmp 5.9's soname (Debian 11 on, Ubuntu 22.04 on, RHEL 9, Alpine),
  // then whatever the development link names. The client reads the
  // library's structures as 5.9's headers lay them out, so an older release
  // (5.8's .so.35, 5.7's .so.30) is refused by its version rather than
  // misread.
  std::vector<std::string> names{"libnetsnmp.so.40", "libnetsnmp.so"};
};
NameSlot& nameSlot() {
  static auto* slot = new NameSlot;
  return *slot;
}

template <typename T>
T lookUp(void* handle, const char* name) {
  return reinterpret_cast<T>(dlsym(handle, name));
}

// Fills `api` from `handle`; the name of the first function missing, or
// empty when all are there.
std::string resolve(void* handle, NetSnmpApi& api) {
#define TARVELO_NETSNMP_RESOLVE_FUNCTION(name)          \
  api.name = lookUp<decltype(api.name)>(handle, #name); \
  if (api.name == nullptr) return #name;
  TARVELO_NETSNMP_FUNCTIONS(TARVELO_NETSNMP_RESOLVE_FUNCTION)
#undef TARVELO_NETSNMP_RESOLVE_FUNCTION
#define TARVELO_NETSNMP_RESOLVE_OID(name) api.name = lookUp<const oid*>(handle, #name);
  TARVELO_NETSNMP_OIDS(TARVELO_NETSNMP_RESOLVE_OID)
#undef TARVELO_NETSNMP_RESOLVE_OID
  return {};
}

// Before any session: no configuration or persistent files are read or
// written (the agent has none, and root's ~/.snmp must not change what we
// send), no MIB is parsed (we speak numeric OIDs only), and the library's own
// log goes nowhere, its errors reach us through the sessions.
void setUp(const NetSnmpApi& api) {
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

Result<const NetSnmpApi*> load() {
  const std::vector<std::string> names = libraryNames();
  const std::string shown = names.empty() ? std::string("none named") : names.front();
  std::string incomplete;
  std::string firstFailure;  // the loader's own words, for the error's cause
  for (const std::string& name : names) {
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      if (firstFailure.empty() && why != nullptr) firstFailure = why;
      continue;
    }
    // Kept for the life of the process, as is the library once set up.
    auto* api = new NetSnmpApi;
    std::string missing = resolve(handle, *api);
    if (missing.empty()) {
      const char* release = api->netsnmp_get_version();
      if (release != nullptr && std::string_view(release).starts_with("5.9")) {
        setUp(*api);
        return static_cast<const NetSnmpApi*>(api);
      }
      missing =
          std::string("net-snmp 5.9, being ") + (release != nullptr ? release : "of no version");
    }
    delete api;
    dlclose(handle);
    if (incomplete.empty()) incomplete = name + " lacks " + missing;
  }
  if (!incomplete.empty())
    return Error("cannot load the SNMP library (" + incomplete + "): " + kInstallHint);
  return Error("cannot load the SNMP library (" + shown + "): " + kInstallHint, firstFailure);
}

}  // namespace

std::vector<std::string> libraryNames() {
  std::lock_guard lock(nameSlot().mutex);
  return nameSlot().names;
}

void setLibraryNames(std::vector<std::string> names) {
  std::lock_guard lock(nameSlot().mutex);
  nameSlot().names = std::move(names);
}

Result<const NetSnmpApi*> netSnmpApi() {
  static std::once_flag once;
  static Result<const NetSnmpApi*>* loaded = nullptr;
  std::call_once(once, [] { loaded = new Result<const NetSnmpApi*>(load()); });
  return *loaded;
}

Status loadLibrary() {
  auto api = netSnmpApi();
  if (!api.ok()) return api.error();
  return {};
}

}  // namespace platform::snmp
