// Builds releases for tests without any server: manifests, gzip or raw objects, signed envelopes, installed trees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manifest/manifest.h"
#include "platform/crypto.h"
#include "update/updater.h"

namespace tarv::test {

// One file of a build.
struct StoreFile {
  StoreFile(std::string p, std::string c, bool x = false, std::string e = {})
      : path(std::move(p)), content(std::move(c)), exec(x), enc(std::move(e)) {}
  std::string path;
  std::string content;
  bool exec = false;
  std::string enc;  // "gz" or "raw"; empty takes the build's default
};

struct BuildOptions {
  std::string channel = "stable";
  std::string platform = "win";
  int64_t build = 1;
  std::string enc = "gz";
  std::string created = "2024-05-01";
  // The signed members of an expiry, written only when set.
  std::string signedAt = {}, expires = {};
  bool timestamp = false;
};

// A fixed key pair, so that every test signs with the same key.
const Ed25519KeyPair& fixtureKey();
std::vector<unsigned char> fixturePublicKey();

std::string gzipBytes(std::string_view data);
// n incompressible bytes, the same for the same seed.
std::string randomBytes(size_t n, unsigned seed);
std::string sha256Of(std::string_view data);

// A copy of s that lasts as long as the test program: the text of entries made outside a manifest.
Text lasting(std::string_view s);
FileEntry entryOf(const StoreFile& f, std::string_view defaultEnc = "gz");
// The manifest of a build, entries in the order given.
Manifest manifestOf(const std::vector<StoreFile>& files, const BuildOptions& opt = {});
// The object that the store serves for a file (compressed for "gz").
std::string objectBytes(const StoreFile& f, std::string_view defaultEnc = "gz");
// A file's object as a publisher writes it for a file it cut into chunks ("gz": one gzip member per chunk), its
// chunk index, and the file's entry naming both.
struct IndexedObject {
  std::string object, index;
  FileEntry entry;
};
IndexedObject indexedObject(const StoreFile& f, std::string_view defaultEnc = "gz");
// The envelope text: the manifest as payload, signed with key.
std::string signedEnvelope(const Manifest& m, const Ed25519KeyPair& key = fixtureKey());

// A timestamp object naming the envelope's bytes as build, signed with key.
std::string signedTimestamp(std::string_view envelopeBody, int64_t build, std::string signedAt, std::string expires,
                            const Ed25519KeyPair& key = fixtureKey());

// Request paths of the manifest, of its timestamp object and of an object: the store layout from the server's root.
std::string manifestStorePath(std::string_view channel = "stable", std::string_view platform = "win");
std::string timestampStorePath(std::string_view channel = "stable", std::string_view platform = "win");
std::string objectStorePath(std::string_view sha);

// Writes the files into a game root as an installation would have them.
void writeTree(const Path& root, const std::vector<StoreFile>& files);
// Puts verified objects into the updater's objects directory, as a finished download leaves them.
void stageObjects(const Updater& u, const std::vector<StoreFile>& files);
// The objects directory with all 256 folders that objects go in, as a download makes the ones it needs.
void makeObjectFolders(const Updater& u);
// Every file under the objects directory, by name, sorted.
std::vector<std::string> objectFiles(const Updater& u);

}  // namespace tarv::test
