/*
 * Builds a set of certificates and keys for TLS tests by running the openssl command several times
 * in one scratch directory. The constructor writes the configuration first, then makes the two
 * CAs, and then the certificates that they sign. Later steps read files that earlier ones wrote,
 * so the order matters, and a failed step aborts the process rather than leave a partial set. The
 * files last as long as the object, because its directory is removed with it.
 */
#include "tests/support/tls_certs.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "tests/support/child_process.h"

namespace testsupport {

namespace {

// Returns only when the command exits with status 0, so callers go on to use its output files
// without checking. The printed command is joined with plain spaces: an argument such as
// "/CN=heatloom test CA" needs quotes when it is run again by hand.
void openssl(const std::vector<std::string>& args) {
  ChildOutcome o = runProgram("openssl", args);
  if (o.status != 0) {
    std::string line = "openssl";
    for (const auto& a : args) line += " " + a;
    std::fprintf(stderr, "TlsCerts: %s failed (status %d):\n%s\n", line.c_str(), o.status,
                 o.err.c_str());
    std::abort();
  }
}

// One configuration for every step: req needs a distinguished-name section
// even when -subj gives the name, each kind of certificate has its
// extensions, and `openssl ca` (the only way to give a certificate dates in
// the past) needs its database.
void writeConfig(const TempDir& dir, const std::string& path) {
  // The stream is flushed and closed when this function returns, so the file is complete before
  // the first openssl run reads it.
  std::ofstream conf(path);
  conf << "[req]\n"
          "distinguished_name = dn\n"
          "prompt = no\n"
          "[dn]\n"
          "CN = unused\n"
          "[ca_ext]\n"
          "basicConstraints = critical,CA:TRUE\n"
          "keyUsage = critical,keyCertSign,cRLSign\n"
          "subjectKeyIdentifier = hash\n"
          "[server_ext]\n"
          "basicConstraints = CA:FALSE\n"
          "keyUsage = critical,digitalSignature\n"
          "extendedKeyUsage = serverAuth\n"
          "subjectAltName = DNS:localhost,IP:127.0.0.1\n"
          "[other_name_ext]\n"
          "basicConstraints = CA:FALSE\n"
          "keyUsage = critical,digitalSignature\n"
          "extendedKeyUsage = serverAuth\n"
          "subjectAltName = DNS:"
       << TlsCerts::kOtherName
       << "\n"
          "[client_ext]\n"
          "basicConstraints = CA:FALSE\n"
          "keyUsage = critical,digitalSignature\n"
          "extendedKeyUsage = clientAuth\n"
          "[ca]\n"
          "default_ca = past\n"
          "[past]\n"
          "database = "
       << (dir / "index.txt") << "\nnew_certs_dir = " << dir.path()
       << "\nserial = " << (dir / "serial")
       << "\n"
          "default_md = sha256\n"
          "policy = any_name\n"
          "unique_subject = no\n"
          "x509_extensions = server_ext\n"
          "[any_name]\n"
          "commonName = supplied\n";
  // `openssl ca` wants its database to exist, even with no entries yet.
  std::ofstream(dir / "index.txt").close();
  // The serial number of the first certificate `openssl ca` issues, in hexadecimal.
  std::ofstream(dir / "serial") << "01\n";
}

// -nodes leaves the key files unencrypted, so neither later steps nor a server loading them is
// asked for a passphrase.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                          "-nodes"};

// A self-signed CA certificate and its new key.
void makeCA(const std::string& conf, const std::string& cert, const std::string& key,
            const std::string& name) {
  std::vector<std::string> args = {"req", "-x509", "-config", conf, "-extensions", "ca_ext"};
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  args.insert(args.end(), {"-keyout", key, "-out", cert, "-subj", "/CN=" + name, "-days", "3650"});
  openssl(args);
}

// A certificate signed by the CA `caCert`/`caKey`, with the extensions of
// `section`; a new key is made into `key` unless `existingKey` names one.
void makeSigned(const std::string& conf, const std::string& section, const std::string& caCert,
                const std::string& caKey, const std::string& cert, const std::string& key,
                const std::string& subject, bool existingKey) {
  std::vector<std::string> args = {"req", "-x509", "-config", conf, "-extensions", section};
  if (existingKey) {
    // The key is read here, not written, so an earlier step must have made it.
    args.insert(args.end(), {"-key", key});
  } else {
    args.insert(args.end(), kNewKey.begin(), kNewKey.end());
    args.insert(args.end(), {"-keyout", key});
  }
  // Without -CA and -CAkey, `req -x509` would sign the certificate with its own key.
  args.insert(args.end(),
              {"-out", cert, "-subj", subject, "-days", "3650", "-CA", caCert, "-CAkey", caKey});
  openssl(args);
}

}  // namespace

// The paths are set in the body because dir_ is declared after them and so is constructed later
// than they are.
TlsCerts::TlsCerts() {
  std::string conf = dir_ / "openssl.cnf";
  writeConfig(dir_, conf);
  caFile = dir_ / "ca.pem";
  caKey = dir_ / "ca.key";
  serverCert = dir_ / "server.pem";
  serverKey = dir_ / "server.key";
  expiredCert = dir_ / "expired.pem";
  otherNameCert = dir_ / "other-name.pem";
  otherCaFile = dir_ / "other-ca.pem";
  otherCaKey = dir_ / "other-ca.key";
  otherCaServerCert = dir_ / "other-ca-server.pem";
  clientCert = dir_ / "client.pem";
  clientKey = dir_ / "client.key";

  makeCA(conf, caFile, caKey, "heatloom test CA");
  makeCA(conf, otherCaFile, otherCaKey, "unrelated test CA");
  // This makes serverKey, which the other server certificates and the request below reuse, so it
  // has to come before them.
  makeSigned(conf, "server_ext", caFile, caKey, serverCert, serverKey, "/CN=localhost", false);
  makeSigned(conf, "other_name_ext", caFile, caKey, otherNameCert, serverKey,
             std::string("/CN=") + kOtherName, true);
  makeSigned(conf, "server_ext", otherCaFile, otherCaKey, otherCaServerCert, serverKey,
             "/CN=localhost", true);
  makeSigned(conf, "client_ext", caFile, caKey, clientCert, clientKey, "/CN=heatloom-client",
             false);
  // `openssl ca` takes dates in the past where req and x509 only count days
  // from now; it signs a request.
  std::string request = dir_ / "expired.csr";
  openssl({"req", "-new", "-config", conf, "-key", serverKey, "-subj", "/CN=localhost", "-out",
           request});
  // -batch drops the confirmation questions. The names come from server_ext, through
  // x509_extensions in the configuration, since the request holds only the subject and key. The
  // dates run from midnight UTC on 1 January 2020 to midnight on 1 February.
  openssl({"ca", "-config", conf, "-batch", "-notext", "-in", request, "-cert", caFile, "-keyfile",
           caKey, "-startdate", "20200101000000Z", "-enddate", "20200201000000Z", "-out",
           expiredCert});
}

const TlsCerts& TlsCerts::shared() {
  // Initialised once even when threads race to the first call, and destroyed at normal exit, which
  // removes the directory.
  static const TlsCerts certs;
  return certs;
}

}  // namespace testsupport
