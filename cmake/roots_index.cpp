// Build-time tool: turns the vendored PEM roots into a C++ source holding,
// for each root, its DER bytes, where its subject name lies in them and the
// hash OpenSSL names a certificate's file by (X509_NAME_hash_ex of the
// subject). The program then looks roots up by that hash without decoding
// PEM, names or certificates it does not need.
//   roots_index INPUT.pem OUTPUT.cpp

#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tls/der.hpp"
#include "tls/pem.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: roots_index INPUT.pem OUTPUT.cpp\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "roots_index: cannot read %s\n", argv[1]);
    return 1;
  }
  auto ders = tls::pem_certificates(text.str());
  if (!ders || ders->empty()) {
    std::fprintf(stderr, "roots_index: %s: %s\n", argv[1], ders ? "no certificate" : ders.error().c_str());
    return 1;
  }

  std::ostringstream out;
  out << "// Generated from " << argv[1] << " by cmake/roots_index.cpp; do not edit.\n"
      << "#include \"tls/roots.hpp\"\n"
      << "namespace tls {\nnamespace {\n"
      << "constexpr unsigned char bytes[] = {";
  std::ostringstream table;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < ders->size(); ++i) {
    const std::string& der = (*ders)[i];
    auto subject = tls::certificate_subject(der);
    if (!subject) {
      std::fprintf(stderr, "roots_index: certificate %zu has no readable subject\n", i + 1);
      return 1;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(subject->data());
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(
        d2i_X509_NAME(nullptr, &p, static_cast<long>(subject->size())), X509_NAME_free);
    int ok = 0;
    const unsigned long hash = name ? X509_NAME_hash_ex(name.get(), nullptr, nullptr, &ok) : 0;
    if (ok != 1) {
      std::fprintf(stderr, "roots_index: certificate %zu: its subject cannot be hashed\n", i + 1);
      return 1;
    }
    for (std::size_t b = 0; b < der.size(); ++b) {
      if ((offset + b) % 24 == 0) out << "\n ";
      out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(der[b])) << ',';
    }
    const std::size_t subject_at = static_cast<std::size_t>(subject->data() - der.data());
    table << "    {" << offset << ", " << der.size() << ", " << offset + subject_at << ", " << subject->size()
          << ", 0x" << std::hex << hash << std::dec << "ul},\n";
    offset += der.size();
  }
  out << "\n};\n"
      << "struct Entry { std::size_t at, size, subject_at, subject_size; unsigned long hash; };\n"
      << "constexpr Entry entries[] = {\n" << table.str() << "};\n"
      << "std::string_view slice(std::size_t at, std::size_t size) {\n"
      << "  return {reinterpret_cast<const char*>(bytes) + at, size};\n}\n"
      << "}  // namespace\n\n"
      << "const std::vector<BuiltinRoot>& builtin_roots() {\n"
      << "  static const std::vector<BuiltinRoot> roots = [] {\n"
      << "    std::vector<BuiltinRoot> list;\n"
      << "    list.reserve(std::size(entries));\n"
      << "    for (const Entry& e : entries) {\n"
      << "      list.push_back({slice(e.at, e.size), slice(e.subject_at, e.subject_size), e.hash});\n"
      << "    }\n"
      << "    return list;\n"
      << "  }();\n"
      << "  return roots;\n}\n\n}  // namespace tls\n";

  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file) {
    std::fprintf(stderr, "roots_index: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
