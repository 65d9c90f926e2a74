// A certificate authority made at test time, and server certificates it signs, so HTTPS
// servers of the simulated internet can be trusted (or deliberately not trusted) by the
// application's client. Keys are EC P-256: quick to make, one per test is fine.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace larkway::test {

struct ServerCert {
    std::string cert_pem;  // the leaf certificate
    std::string key_pem;   // its private key (PKCS#8 PEM)
};

class TestCa {
  public:
    // A fresh self-signed CA named `common_name`.
    explicit TestCa(const std::string& common_name = "larkway test CA");
    ~TestCa();
    TestCa(TestCa&&) noexcept;
    TestCa& operator=(TestCa&&) noexcept;

    // The CA certificate as PEM: write it into a file and name that file as the endpoints'
    // "ca_bundle" to make the client trust servers signed here.
    const std::string& cert_pem() const { return cert_pem_; }

    // A server certificate signed by this CA, valid for the given names (IP addresses and
    // DNS names are told apart automatically), valid from an hour ago for a day.
    ServerCert issue(const std::vector<std::string>& names = {"127.0.0.1", "localhost",
                                                              "::1"}) const;

    // Writes the CA certificate into `dir`/`file_name` and returns the path.
    std::filesystem::path write_bundle(const std::filesystem::path& dir,
                                       const std::string& file_name = "test-ca.pem") const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string cert_pem_;
};

}  // namespace larkway::test
