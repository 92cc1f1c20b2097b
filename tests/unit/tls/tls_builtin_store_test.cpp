// The built-in roots as a store that decodes roots only when verification
// asks for them: every root can be found by its name, and names are read
// from certificates exactly as OpenSSL reads them.

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tls/client_config.hpp"
#include "tls/der.hpp"
#include "tls/openssl.hpp"
#include "tls/roots.hpp"

namespace {

using tls::X509Ptr;

X509Ptr decode(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string subject_der(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509_NAME(X509_get_subject_name(cert), &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n > 0 ? n : 0));
  OPENSSL_free(out);
  return der;
}

std::vector<std::string> roots() {
  std::vector<std::string> ders;
  for (const tls::BuiltinRoot& root : tls::builtin_roots()) ders.emplace_back(root.der);
  return ders;
}

TEST(CertificateSubject, SameBytesAsOpenSslForEveryBuiltinRoot) {
  for (const std::string& der : roots()) {
    X509Ptr cert = decode(der);
    ASSERT_TRUE(cert);
    auto subject = tls::certificate_subject(der);
    ASSERT_TRUE(subject.has_value());
    EXPECT_EQ(std::string(*subject), subject_der(cert.get()));
  }
}

// The index made at build time agrees with OpenSSL on every root: the
// subject lies where it says, and the hash is the one OpenSSL names files by.
TEST(BuiltinRoots, IndexAgreesWithOpenSsl) {
  const std::vector<std::string> all = roots();
  const std::vector<tls::BuiltinRoot>& index = tls::builtin_roots();
  ASSERT_EQ(index.size(), all.size());
  for (std::size_t i = 0; i < index.size(); ++i) {
    EXPECT_EQ(std::string(index[i].der), all[i]) << "root " << i;
    X509Ptr cert = decode(all[i]);
    ASSERT_TRUE(cert) << "root " << i;
    EXPECT_EQ(std::string(index[i].subject), subject_der(cert.get())) << "root " << i;
    EXPECT_EQ(index[i].subject_hash, X509_subject_name_hash(cert.get())) << "root " << i;
  }
}

TEST(CertificateSubject, RejectsWhatIsNotOneWholeCertificate) {
  const std::vector<std::string> all = roots();
  ASSERT_FALSE(all.empty());
  const std::string& der = all.front();
  struct Case {
    const char* name;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one byte", der.substr(0, 1)},
      {"header only", der.substr(0, 4)},
      {"cut before the subject", der.substr(0, 60)},
      {"last byte missing", der.substr(0, der.size() - 1)},
      {"a byte after the end", der + "x"},
      {"not a sequence", "\x04\x03" "abc"},
      {"indefinite length", std::string("\x30\x80\x00\x00", 4)},
      {"length of five bytes", std::string("\x30\x85\x00\x00\x00\x00\x01\x00", 8)},
      {"tbs without serial", std::string("\x30\x04\x30\x02\x30\x00", 6)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(tls::certificate_subject(c.input).has_value()) << c.name;
  }
}

// A DER element as a tree, to write a good certificate again in the other
// encodings BER allows.
struct Element {
  enum class Length { Der, Indefinite, FourBytes };
  unsigned char tag = 0;
  std::string primitive = {};       // the contents, when not constructed
  std::vector<Element> items = {};  // the elements inside, when constructed
  Length length = Length::Der;     // how write() gives this element's length
};

std::vector<Element> read(std::string_view in) {
  std::vector<Element> out;
  while (!in.empty()) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
    std::size_t length = b(1), header = 2;
    if (length & 0x80) {
      header += length & 0x7f;
      length = 0;
      for (std::size_t i = 2; i < header; ++i) length = (length << 8) | b(i);
    }
    Element e{.tag = b(0)};
    const std::string_view contents = in.substr(header, length);
    if (e.tag & 0x20) e.items = read(contents);
    else e.primitive = contents;
    out.push_back(std::move(e));
    in.remove_prefix(header + length);
  }
  return out;
}

std::string write(const Element& e) {
  std::string contents = e.primitive;
  for (const Element& item : e.items) contents += write(item);
  std::string out(1, static_cast<char>(e.tag));
  const std::size_t n = contents.size();
  switch (e.length) {
    case Element::Length::Indefinite: return out + '\x80' + contents + std::string(2, '\0');
    case Element::Length::FourBytes: out += "\x84";
      for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
      return out + contents;
    case Element::Length::Der: break;
  }
  if (n >= 0x100) out += "\x82" + std::string(1, static_cast<char>(n >> 8));
  else if (n >= 0x80) out += "\x81";
  return out + static_cast<char>(n & 0xff) + contents;
}

// OpenSSL takes a certificate in BER as well; the walk that finds subjects
// takes DER only. Both give the same verdict: the one that refuses BER.
TEST(CheckCertificate, OneVerdictWithTheSubjectWalk) {
  const std::vector<std::string> all = roots();
  ASSERT_FALSE(all.empty());
  const std::string& der = all.front();
  const std::vector<Element> tree = read(der);
  ASSERT_EQ(tree.size(), 1u);
  ASSERT_EQ(write(tree[0]), der) << "the tree writes the certificate as it was";
  ASSERT_TRUE(tls::check_certificate(der).has_value());
  ASSERT_TRUE(tls::certificate_subject(der).has_value());

  using Length = Element::Length;
  const auto changed = [&](const std::function<void(Element&)>& change) {
    Element certificate = tree[0];
    change(certificate);
    return write(certificate);
  };
  // tbsCertificate: version, serial, signature, issuer, validity, subject.
  const auto subject_value = [](Element& certificate) -> Element& {
    return certificate.items[0].items[5].items[0].items[0].items[1];
  };
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"indefinite length", changed([](Element& c) { c.length = Length::Indefinite; })},
      {"indefinite length inside", changed([](Element& c) { c.items[0].length = Length::Indefinite; })},
      {"a length in more bytes than it needs", changed([](Element& c) { c.length = Length::FourBytes; })},
      {"a name's string in pieces", changed([&](Element& c) {
         Element& value = subject_value(c);
         const std::string text = value.primitive;
         value = Element{.tag = static_cast<unsigned char>(value.tag | 0x20),
                         .items = {Element{.tag = 0x04, .primitive = text.substr(0, 2)},
                                   Element{.tag = 0x04, .primitive = text.substr(2)}}};
       })},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(decode(c.input)) << c.name << ": the library takes it";
    const auto checked = tls::check_certificate(c.input);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error(), "invalid certificate: not DER") << c.name;
    EXPECT_FALSE(tls::certificate_subject(c.input).has_value()) << c.name;
  }
}

// Asks the configuration's store, as the verifier does while it builds a
// chain, for the issuer of each root (a root is its own issuer): all are
// found, and each is the root itself.
TEST(BuiltinClientConfig, FindsEveryRootByName) {
  const tls::ClientConfig config = tls::builtin_client_config();
  X509_STORE* store = SSL_CTX_get_cert_store(config.context());
  // Nothing is decoded before the first lookup.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 0);

  const std::vector<std::string> all = roots();
  for (std::size_t i = 0; i < all.size(); ++i) {
    X509Ptr root = decode(all[i]);
    ASSERT_TRUE(root) << "root " << i;
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    ASSERT_TRUE(ctx && X509_STORE_CTX_init(ctx.get(), store, root.get(), nullptr) == 1);
    X509* found = nullptr;
    ASSERT_EQ(X509_STORE_CTX_get_get_issuer(ctx.get())(&found, ctx.get(), root.get()), 1) << "root " << i;
    const X509Ptr owned(found);
    EXPECT_EQ(X509_cmp(found, root.get()), 0) << "root " << i;

    STACK_OF(X509)* same = X509_STORE_CTX_get_lookup_certs(ctx.get())(ctx.get(), X509_get_subject_name(root.get()));
    ASSERT_NE(same, nullptr) << "root " << i;
    EXPECT_GE(sk_X509_num(same), 1) << "root " << i;
    sk_X509_pop_free(same, X509_free);
  }
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), static_cast<int>(all.size()));
}

// The verifier itself, through the lookups, trusts each root as a chain of
// its own (validity dates aside: some roots may have expired by the time
// this runs), in a configuration that has decoded nothing before.
TEST(BuiltinClientConfig, TheVerifierTrustsEachRoot) {
  const std::vector<std::string> all = roots();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const tls::ClientConfig config = tls::builtin_client_config();
    X509Ptr root = decode(all[i]);
    ASSERT_TRUE(root) << "root " << i;
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    ASSERT_TRUE(ctx && X509_STORE_CTX_init(ctx.get(), SSL_CTX_get_cert_store(config.context()), root.get(), nullptr) == 1);
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_NO_CHECK_TIME);
    EXPECT_EQ(X509_verify_cert(ctx.get()), 1)
        << "root " << i << ": " << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  }
}

// A name no root has brings nothing into the store.
TEST(BuiltinClientConfig, UnknownNameFindsNothing) {
  const tls::ClientConfig config = tls::builtin_client_config();
  X509_STORE* store = SSL_CTX_get_cert_store(config.context());
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
  ASSERT_EQ(X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("No Such Root"), -1, -1, 0),
            1);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  ASSERT_TRUE(ctx && X509_STORE_CTX_init(ctx.get(), store, nullptr, nullptr) == 1);
  STACK_OF(X509)* found = X509_STORE_CTX_get_lookup_certs(ctx.get())(ctx.get(), name.get());
  EXPECT_EQ(found, nullptr);
  sk_X509_pop_free(found, X509_free);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 0);
}

}  // namespace
