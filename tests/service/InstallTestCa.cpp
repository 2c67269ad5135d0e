// Puts the test CA into the Root store of the local machine, so that WinHTTP trusts the
// local analytics service exactly the way it trusts any other server.
// Usage: InstallTestCa <ca.pem>
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Reads the PEM file whole, decodes it to DER and adds that to the machine's Root store. Returns 0
// on success, 2 for wrong usage and 1 for any other failure, with the reason on standard error.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: InstallTestCa <ca.pem>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened and an empty one both end here.
  if (pem.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  // The first call has no buffer and only reports the size needed; the second decodes into a
  // buffer of that size.
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "not a PEM certificate: %lu\n", GetLastError());
    return 1;
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.c_str(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER,
                            der.data(), &size, nullptr, nullptr)) {
    std::fprintf(stderr, "not a PEM certificate: %lu\n", GetLastError());
    return 1;
  }
  // Writing to the local machine's store needs administrator rights.
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                  CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!root) {
    std::fprintf(stderr, "CertOpenStore(Root) failed: %lu\n", GetLastError());
    return 1;
  }
  // Replacing an existing entry lets the program run again with the same certificate without
  // failing.
  BOOL added = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  // Saved before CertCloseStore, which could change the last error.
  DWORD error = GetLastError();
  CertCloseStore(root, 0);
  if (!added) {
    std::fprintf(stderr, "CertAddEncodedCertificateToStore failed: %lu\n", error);
    return 1;
  }
  std::printf("test CA installed\n");
  return 0;
}
