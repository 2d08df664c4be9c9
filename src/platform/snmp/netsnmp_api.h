#pragma once
// net-snmp's functions and data as one table, filled from the static library
// the executable links (scripts/build-netsnmp builds it from Debian's source
// package): SNMP needs nothing installed on the host. The client reaches the
// library through this table only, and the library is set up once, on the
// first use of the table, so a process that never scrapes never runs its
// initialisation. Included only by src/platform/snmp/.

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include "platform/result.h"

namespace platform::snmp {

// Every function the client calls; one missing makes the library unusable.
#define TARVELO_NETSNMP_FUNCTIONS(X) \
  X(netsnmp_get_version)             \
  X(netsnmp_ds_set_boolean)          \
  X(netsnmp_ds_set_int)              \
  X(netsnmp_ds_set_string)           \
  X(netsnmp_register_loghandler)     \
  X(init_snmp)                       \
  X(snmp_error)                      \
  X(snmp_sess_error)                 \
  X(usm_get_userList)                \
  X(usm_remove_user)                 \
  X(usm_free_user)                   \
  X(snmp_sess_init)                  \
  X(snmp_sess_open)                  \
  X(snmp_sess_close)                 \
  X(snmp_sess_session)               \
  X(snmp_sess_transport)             \
  X(snmp_sess_synch_response)        \
  X(snmp_sess_send)                  \
  X(snmp_sess_read)                  \
  X(snmp_sess_timeout)               \
  X(snmpv3_get_report_type)          \
  X(snmp_pdu_create)                 \
  X(snmp_clone_pdu)                  \
  X(snmp_free_pdu)                   \
  X(snmp_add_null_var)               \
  X(snmp_oid_compare)                \
  X(snmp_duplicate_objid)            \
  X(generate_Ku)

// The protocol OIDs the library exports as arrays. A protocol whose OID is
// null counts as unsupported; scripts/build-netsnmp builds them all in.
#define TARVELO_NETSNMP_OIDS(X)   \
  X(usmHMACMD5AuthProtocol)       \
  X(usmHMACSHA1AuthProtocol)      \
  X(usmHMAC128SHA224AuthProtocol) \
  X(usmHMAC192SHA256AuthProtocol) \
  X(usmHMAC256SHA384AuthProtocol) \
  X(usmHMAC384SHA512AuthProtocol) \
  X(usmDESPrivProtocol)           \
  X(usmAESPrivProtocol)           \
  X(usmAES192PrivProtocol)        \
  X(usmAES256PrivProtocol)        \
  X(usmAES192CiscoPrivProtocol)   \
  X(usmAES256CiscoPrivProtocol)

struct NetSnmpApi {
#define TARVELO_NETSNMP_FUNCTION_SLOT(name) decltype(&::name) name = nullptr;
  TARVELO_NETSNMP_FUNCTIONS(TARVELO_NETSNMP_FUNCTION_SLOT)
#undef TARVELO_NETSNMP_FUNCTION_SLOT
#define TARVELO_NETSNMP_OID_SLOT(name) const oid* name = nullptr;
  TARVELO_NETSNMP_OIDS(TARVELO_NETSNMP_OID_SLOT)
#undef TARVELO_NETSNMP_OID_SLOT
};

// The table, the library set up on the first call (under std::call_once).
Result<const NetSnmpApi*> netSnmpApi();

}  // namespace platform::snmp
