/*
 * Serves contacts parsed from a scripted vCard file; the setters and both reading steps share one
 * script under a mutex. Opening checks only for refusal, while the file is read afresh by each
 * read, so an edited file shows at the next one.
 */
#include "platform/sim/contacts_sim.h"

#include <fstream>
#include <sstream>

#include "platform/vcard.h"

namespace tallowmere::platform::sim {

void SimContacts::set_vcf(std::optional<std::filesystem::path> vcf) {
  std::lock_guard lock(mutex_);
  script_.vcf = std::move(vcf);
}

void SimContacts::set_denied(bool denied) {
  std::lock_guard lock(mutex_);
  script_.denied = denied;
}

std::expected<void, std::string> SimContacts::open_book() {
  std::lock_guard lock(mutex_);
  if (script_.denied) return std::unexpected("the simulated address book refuses access");
  return {};
}

std::expected<std::vector<SystemContact>, std::string> SimContacts::read_open_book() {
  std::optional<std::filesystem::path> vcf;
  {
    // The path is copied out so that reading and parsing the file do not hold the lock.
    std::lock_guard lock(mutex_);
    vcf = script_.vcf;
  }
  if (!vcf) return std::vector<SystemContact>{};
  std::ifstream in(*vcf, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + vcf->string());
  std::stringstream text;
  text << in.rdbuf();
  return system_contacts_from_vcards(text.view());
}

SimContacts* sim_contacts(ContactsBackend* backend) { return dynamic_cast<SimContacts*>(backend); }

}  // namespace tallowmere::platform::sim
