#pragma once
// The TLS client settings every connection of the agent uses, and where the
// host keeps the certificates it trusts.
//
// The executable carries its own OpenSSL, whose built-in paths are those of
// the system it was built on, so the trust store is looked for the way the
// host's own tools find it:
//  - SSL_CERT_FILE and/or SSL_CERT_DIR when either is set (only those);
//  - else the first hashed directory that exists (Debian/Ubuntu, SUSE,
//    Alpine): certificates are then read one at a time, when a handshake
//    asks for an issuer, instead of a whole bundle parsed up front;
//  - else the first bundle file that exists (RHEL/Fedora, SUSE, Alpine,
//    Debian without its hashed links).

#include <memory>
#include <string>
#include <vector>

#include "platform/net/proxy_env.h"
#include "platform/result.h"

namespace boost::asio::ssl {
class context;
}

namespace platform {

struct TrustStore {
  std::string file;  // a PEM bundle, "" for none
  std::string dir;   // a directory of certificates named by subject hash, "" for none
};

// Where the certificates are. `root` is put before every built-in path
// (tests lay out a fake root); the environment's paths are taken as given.
TrustStore findTrustStore(const EnvLookup& env = processEnv, const std::string& root = "");

// The TLS client context shared by every connection of the process, made on
// first use from findTrustStore(); a failure is returned and tried again on
// the next call. With `caFile`, a context of its own that trusts only that
// PEM file (tests and explicitly configured servers).
// Either way: TLS 1.2 at least, the peer's certificate verified. Checking
// the host name is each connection's part.
Result<std::shared_ptr<boost::asio::ssl::context>> tlsClientContext(const std::string& caFile = "");

// Sets OpenSSL up without its configuration file (openssl.cnf, OPENSSL_CONF)
// and so without the provider modules one could name: the library is the
// executable's own, and what a host's file asks of the host's OpenSSL could
// change or break the agent's connections. Called before anything else uses
// OpenSSL (the start of the process, the first TLS context, the SNMP
// library's set-up); later calls change nothing.
void initTlsLibrary();

}  // namespace platform
