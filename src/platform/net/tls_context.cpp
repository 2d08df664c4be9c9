#include "platform/net/tls_context.h"

#include <dirent.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <cctype>
#include <mutex>

namespace platform {
namespace ssl = boost::asio::ssl;

namespace {

// Hashed directories, each kept current by the distribution's own tool
// (update-ca-certificates, c_rehash).
constexpr const char* kHashedDirs[] = {
    "/etc/ssl/certs",                    // Debian, Ubuntu, Alpine, SUSE
    "/var/lib/ca-certificates/openssl",  // SUSE
    "/etc/pki/tls/certs",                // RHEL and Fedora of old, when hashed
};

constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, Fedora
    "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, Fedora (link)
    "/etc/ssl/ca-bundle.pem",                             // SUSE
    "/var/lib/ca-certificates/ca-bundle.pem",             // SUSE
    "/etc/ssl/cert.pem",                                  // Alpine, others
};

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A name OpenSSL looks a certificate up by: eight hex digits, ".", a number.
bool isHashName(const char* name) {
  int i = 0;
  for (; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  if (name[i++] != '.' || name[i] == '\0') return false;
  for (; name[i] != '\0'; ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Only a directory with hash names is of use: one without them (RHEL's
// certs directory today) would leave every handshake without an issuer.
bool isHashedDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (isHashName(entry->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

Result<std::shared_ptr<ssl::context>> makeContext(const TrustStore& store) {
  initTlsLibrary();
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // An idle connection gives its read and write buffers back.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    ctx->set_verify_mode(ssl::verify_peer);
    if (SSL_CTX_load_verify_locations(native, store.file.empty() ? nullptr : store.file.c_str(),
                                      store.dir.empty() ? nullptr : store.dir.c_str()) != 1) {
      std::string where = store.file;
      if (!store.dir.empty()) where += (where.empty() ? "" : " and ") + store.dir;
      return Error("TLS: cannot load the trusted certificates from " + where);
    }
    return ctx;
  } catch (const std::exception& e) {
    return Error(std::string("TLS: cannot set up a client context: ") + e.what());
  }
}

}  // namespace

TrustStore findTrustStore(const EnvLookup& env, const std::string& root) {
  TrustStore out;
  const auto file = env("SSL_CERT_FILE");
  const auto dir = env("SSL_CERT_DIR");
  if ((file && !file->empty()) || (dir && !dir->empty())) {
    if (file) out.file = *file;
    // OpenSSL reads a list here; the first entry is the one that counts
    // on every distribution.
    if (dir) out.dir = dir->substr(0, dir->find(':'));
    return out;
  }
  for (const char* d : kHashedDirs) {
    if (isHashedDir(root + d)) {
      out.dir = root + d;
      return out;
    }
  }
  for (const char* f : kBundles) {
    if (isFile(root + f)) {
      out.file = root + f;
      return out;
    }
  }
  return out;
}

Result<std::shared_ptr<ssl::context>> tlsClientContext(const std::string& caFile) {
  if (!caFile.empty()) return makeContext(TrustStore{caFile, ""});
  static std::mutex mutex;
  static std::shared_ptr<ssl::context> shared;
  std::lock_guard<std::mutex> lock(mutex);
  if (shared) return shared;
  const TrustStore store = findTrustStore();
  if (store.file.empty() && store.dir.empty())
    return Error(
        "TLS: no trusted certificates found on this host (install ca-certificates, or set "
        "SSL_CERT_FILE)");
  auto made = makeContext(store);
  if (made) shared = *made;
  return made;
}

void initTlsLibrary() {
  // The first initialisation decides: once OpenSSL has been set up without
  // its configuration, a later request to load it is a no-op.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace platform
