// Trusted certificates as a directory in OpenSSL's hashed form, for a client
// library that reads its authorities itself. Handed one file of all the
// built-in roots, OpenSSL decodes every one of them before the handshake
// (about 30 ms); handed a directory, it opens only the files named by the
// hash of the name it looks for.

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <memory>

#include "base/base64.hpp"
#include "tls/tls.hpp"

namespace tls {
namespace {

// RFC 7468's strict form: 64 characters a line.
std::string pem_text(std::string_view der) {
  const std::string base64 = base::base64_encode(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t at = 0; at < base64.size(); at += 64) {
    pem.append(base64, at, 64);
    pem += '\n';
  }
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

// The hash OpenSSL's directory lookup names files by (X509_NAME_hash_ex of
// the subject); nothing when the subject cannot be read.
std::optional<unsigned long> subject_hash(std::string_view der) {
  auto subject = certificate_subject(der);
  if (!subject) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(subject->data());
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(
      d2i_X509_NAME(nullptr, &p, static_cast<long>(subject->size())), X509_NAME_free);
  if (!name) return std::nullopt;
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name.get(), nullptr, nullptr, &ok);
  if (ok != 1) return std::nullopt;
  return hash;
}

std::unexpected<base::Error> failed_because(int error) {
  return base::fail(std::string("trust store directory: ") + std::strerror(error));
}

}  // namespace

CaDirectory::CaDirectory(CaDirectory&& o) noexcept
    : path_(std::move(o.path_)), dir_(std::move(o.dir_)), files_(std::move(o.files_)) {
  o.path_.clear();
  o.files_.clear();
}

CaDirectory& CaDirectory::operator=(CaDirectory&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    dir_ = std::move(o.dir_);
    files_ = std::move(o.files_);
    o.path_.clear();
    o.files_.clear();
  }
  return *this;
}

CaDirectory::~CaDirectory() { remove(); }

void CaDirectory::remove() {
  if (path_.empty()) return;
  for (const std::string& name : files_) ::unlinkat(dir_.get(), name.c_str(), 0);
  files_.clear();
  dir_.reset();
  ::rmdir(path_.c_str());
  path_.clear();
}

base::Result<CaDirectory> CaDirectory::create(bool builtin, std::span<const std::string> added) {
  // The built-in roots come with their hashes; only the added ones are hashed here.
  struct Entry {
    std::string_view der;
    std::optional<unsigned long> hash;
  };
  std::vector<Entry> certificates;
  if (builtin) {
    for (const BuiltinRoot& root : builtin_roots()) certificates.push_back({root.der, root.subject_hash});
  }
  for (const std::string& der : added) certificates.push_back({der, subject_hash(der)});

  // Memory rather than a disk when nobody said otherwise: a disk's file
  // system takes three times as long to make and remove the files.
  const char* tmp = std::getenv("TMPDIR");
  struct stat shm {};
  const char* parent = tmp != nullptr && *tmp != '\0'                              ? tmp
                       : ::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm"
                                                                                : "/tmp";
  std::string pattern = std::string(parent) + "/adapter-sql-ca.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return failed_because(errno);
  CaDirectory directory;
  directory.path_ = pattern;
  directory.dir_ = base::Fd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.dir_.get() < 0) return failed_because(errno);

  // Several certificates may share a name, and names may share a hash: the
  // lookup tries hash.0, hash.1, … until one is missing.
  std::map<unsigned long, int> taken;
  for (const auto& [der, hash] : certificates) {
    if (!hash) {
      ERR_clear_error();
      return base::fail("trust store directory: a certificate without a readable subject");
    }
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.%d", *hash, taken[*hash]++);
    const base::Fd file(::openat(directory.dir_.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (file.get() < 0) return failed_because(errno);
    directory.files_.emplace_back(name);
    std::string_view text;
    const std::string pem = pem_text(der);
    text = pem;
    while (!text.empty()) {
      const ssize_t n = ::write(file.get(), text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed_because(errno);
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return directory;
}

}  // namespace tls
