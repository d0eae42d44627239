#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace platform {

// The bundle seal: what a code signature is to an application folder on this system.
// "Contents/Seal/manifest" lists every file and folder of the bundle (kind, mode, SHA-256 of a
// file's bytes, path), and "Contents/Seal/signature" holds the signer's Ed25519 public key and
// its signature over the manifest. A bundle is sealed when the signature verifies and the
// folder holds exactly what the manifest lists: only files and folders, nothing unlisted,
// nothing missing, no link anywhere. Whether the signer is one we trust is the caller's
// question: it compares `keyHex` with its pinned keys.
namespace CodeIdentity {

namespace Ed25519 {
// Raw 32-byte public key, message, 64-byte signature.
bool verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);
// A new private key in PEM form.
QByteArray generatePrivateKeyPem();
// The raw public key of a PEM private key; empty when it is not an Ed25519 key.
QByteArray publicKeyOf(const QByteArray& privateKeyPem);
// The 64-byte signature; empty when the key cannot sign.
QByteArray sign(const QByteArray& privateKeyPem, const QByteArray& message);
}  // namespace Ed25519

struct SealCheck {
  enum Status {
    Sealed,
    NotSealed,     // no seal, or its files cannot be read
    Malformed,     // the seal's files do not parse
    BadSignature,  // the signature does not verify with the key it names
    Mismatch,      // the folder differs from the manifest
  };
  Status status = NotSealed;
  QString keyHex;  // the signer's public key, lower-case hex, once the seal parsed
  QString detail;  // what failed, for the log
  bool ok() const { return status == Sealed; }
};

// Checks the seal of the bundle folder at `bundlePath` (which must not itself be a link).
SealCheck verifySeal(const QString& bundlePath);

// The manifest the folder has now (the Seal folder left out); empty with `error` set when an
// entry is neither a file nor a folder, or cannot be read.
QByteArray manifestOf(const QString& bundlePath, QString* error);

// Writes "Contents/Seal/manifest" and "Contents/Seal/signature" for the folder as it is.
bool writeSeal(const QString& bundlePath, const QByteArray& privateKeyPem, QString* error);

// The first 16 hex digits of a key followed by "…", as log lines name a signer.
QString shortKey(const QString& keyHex);

}  // namespace CodeIdentity
}  // namespace platform
