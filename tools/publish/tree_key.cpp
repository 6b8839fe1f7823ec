/*
 * Decides whether a key may sign over the release a tree already serves. served_key reads
 * release.json with its signature and tests it both under the given key and under the key the
 * release names. check_tree_key turns those findings into silent consent, a warning, a recorded
 * key change or a PublishError, and changes nothing in the tree itself. The remaining functions
 * word the outcome for the operator and write the key's name into a new release.
 */
#include "tree_key.h"

#include "common/text.h"
#include "publish.h"
#include "release_history.h"
#include "tree_io.h"

namespace quor::publish {
namespace {

// A .sig above this size is treated like a missing one, so the release counts as unsigned.
constexpr std::uint64_t kMaxSignatureBytes = 65536;

std::string release_path(const std::string& tree) { return tree + "/release.json"; }

// Text that is not a JSON object, or a member that is absent, not a string or not 64 hex digits,
// comes back as empty, the same as naming no key. Lower case lets the result be compared directly
// with public_hex().
std::string named_key(const std::string& release_bytes) {
  Json release;
  std::string error;
  if (!parse_json(release_bytes, release, error) || !release.is_object()) return "";
  const auto member = release.find(kSigningKeyMember);
  if (member == release.end() || !member->is_string()) return "";
  const std::string named = to_lower_ascii(member->get<std::string>());
  return is_public_key_hex(named) ? named : "";
}

std::string this_key(const SigningKey& key, const std::string& key_file) {
  return "this key, " + key.public_hex() + " (--key " + key_file + ")";
}

// Why the served release is not this key's, as the start of a sentence.
std::string whose_release(const std::string& tree, const ServedKey& served,
                          const SigningKey& key, const std::string& key_file) {
  // The cases go from most to least known: a named key that verifies is called the tree's key, one
  // that does not verify is only reported as named, and without a name no key can be given.
  const std::string path = release_path(tree);
  if (!served.named.empty() && served.signed_by_named) {
    return path + " is not signed by " + this_key(key, key_file) + " but by the tree's key, " +
           served.named;
  }
  if (!served.named.empty()) {
    return path + " is not signed by " + this_key(key, key_file) + ", and does not match its " +
           "signature under the key it names, " + served.named + " (changed since it was signed?)";
  }
  return path + " is not signed by " + this_key(key, key_file) +
         ", and names no key of its own (published before trees named their key, or changed "
         "since it was signed): the tree's key is not known here";
}

}  // namespace

ServedKey served_key(const std::string& tree, const SigningKey& key) {
  ServedKey served;
  std::string release, signature;
  if (!read_file_if_present(release_path(tree), kMaxReleaseBytes, release)) return served;
  served.serves_release = true;
  if (!read_file_if_present(release_path(tree) + ".sig", kMaxSignatureBytes, signature)) {
    // An empty signature is too short for either check, so both come out false while the named key
    // is still read.
    signature.clear();
  }
  // The two checks are independent: a release that names no key can still be recognised as this
  // key's.
  served.signed_by_this = key.signed_by_this(release, signature);
  served.named = named_key(release);
  served.signed_by_named =
      !served.named.empty() && signed_by_public_key(release, signature, served.named);
  return served;
}

KeyChange check_tree_key(const std::string& tree, const SigningKey& key,
                         const std::string& key_file, bool new_key, const std::string& remedy,
                         std::ostream& err) {
  const ServedKey served = tree.empty() ? ServedKey{} : served_key(tree, key);
  // Either proof is enough, a matching signature or the name alone. An empty name cannot match,
  // since public_hex() has 64 digits.
  const bool ours = served.signed_by_this || served.named == key.public_hex();
  // An empty tree leaves every finding at its default, so it is refused here under new_key but
  // passes below without it.
  if (new_key) {
    if (!served.serves_release) {
      throw PublishError("--new-key, but " + (tree.empty() ? std::string("the tree") : tree) +
                         " serves no release: there is no key to change from; nothing was "
                         "written. Leave --new-key out.");
    }
    if (ours) {
      throw PublishError("--new-key, but " + release_path(tree) + " is signed by " +
                         this_key(key, key_file) + " already: nothing was written. Leave " +
                         "--new-key out.");
    }
    // The old key is reported only if the signature verifies under it. A release that names a key
    // but fails that check gives an empty from, so an unproven name is not presented as the key
    // being replaced.
    return KeyChange{true, served.signed_by_named ? served.named : ""};
  }
  if (!served.serves_release || served.signed_by_this) return {};
  // Reached only when the signature does not match, so ours now rests on the name alone.
  if (ours) {
    err << "quor_publish: warning: " << release_path(tree) << " names this key but does not "
        << "match its signature (changed since it was signed, or its .sig is missing); "
        << "launchers refuse it until it is published again\n";
    return {};
  }
  throw PublishError(whose_release(tree, served, key, key_file) +
                     ". Every launcher carries the one release key it was built with and refuses "
                     "a release signed by another with SECURITY ERROR, its player locked out of "
                     "PLAY: nothing was written. " + remedy);
}

std::string key_change_notice(const std::string& tree, const KeyChange& change,
                              const SigningKey& key) {
  // An empty from needs its own wording in both places, or the notice would have gaps where the
  // old key belongs.
  const std::string from =
      change.from.empty() ? std::string("a key the tree does not name") : change.from;
  const std::string built_with =
      change.from.empty() ? std::string("with the old key") : "with " + change.from;
  return "the release key of " + tree + " changes from " + from + " to " + key.public_hex() +
         ". Every launcher carries the one release key it was built with " +
         "(QUOR_RELEASE_PUBLIC_KEY): launchers built " + built_with +
         " refuse this release and every later one with SECURITY ERROR, PLAY blocked, until " +
         "their players install a launcher built with QUOR_RELEASE_PUBLIC_KEY=" +
         key.public_hex() + ".";
}

void name_signing_key(Json& release, const SigningKey& key) {
  // Replaces a name already there. This has to happen before the release is turned into bytes and
  // signed, because the signature is checked over the whole of release.json, this member included.
  release[kSigningKeyMember] = key.public_hex();
}

}  // namespace quor::publish
