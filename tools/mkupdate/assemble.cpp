// SPDX-License-Identifier: MIT
#include "tools/mkupdate/assemble.h"

#include <set>

#include "archive/item_encoder.h"
#include "archive/kab_sign.h"
#include "tools/mkupdate/archive_names.h"
#include "tools/mkupdate/files.h"

namespace mkupdate {
namespace {

// Picks "<path>.patch", or with a number added when an item of that name
// exists already.
std::string PatchItemName(const std::string& path, std::set<std::string>* names) {
  // For "lib/a.so", if "lib/a.so.patch" is taken the next tries are "lib/a.so.patch.1",
  // "lib/a.so.patch.2" and so on; the chosen name is added to names, so later calls skip it too.
  std::string name = path + ".patch";
  for (int n = 1; names->count(name); ++n) name = path + ".patch." + std::to_string(n);
  names->insert(name);
  return name;
}

bool WriteManifestItem(const std::string& path, const std::string& text, std::string* error) {
  std::vector<unsigned char> compressed;
  // bzip2 whatever the items' codec: the manifest is small.
  EncoderSettings settings;
  settings.input_size = text.size();
  if (!EncodeBytes(AsBytes(text), settings, &compressed)) {
    *error = "out of memory compressing the manifest";
    return false;
  }
  // Write errors are passed up through error.
  return WriteWholeFile(path, compressed, error);
}

}  // namespace

bool AssembleManifest(const UpdatePlan& plan, const std::vector<JobResult>& results,
                      const std::string& items_dir, std::string* body,
                      std::vector<ArchiveItem>* items, BuildSummary* summary, std::string* error) {
  // Seeded with both manifest names and every job path, so a patch item's name never equals
  // another item's name.
  std::set<std::string> names = {kManifestV2Name, kManifestName};
  for (const Job& job : plan.jobs) names.insert(job.path);
  // Manifest order: removals, directory additions, then the add and patch lines in job order, then
  // links and directory removals.
  for (const std::string& line : plan.removals) *body += line + "\n";
  for (const std::string& line : plan.dir_additions) *body += line + "\n";
  for (size_t i = 0; i < plan.jobs.size(); ++i) {
    const Job& job = plan.jobs[i];
    // results is read in step with plan.jobs, so it needs at least as many entries; the data for
    // job i is the file named i in items_dir.
    const JobResult& result = results[i];
    const std::string data = items_dir + "/" + std::to_string(i);
    switch (result.outcome) {
      // The first failed job ends assembly; an empty error text marks a job that stopped because
      // another one failed.
      case Outcome::kFailed:
        *error = result.error.empty() ? "stopped after another failure" : result.error;
        return false;
      // Unchanged files add no line, no item and no byte counts.
      case Outcome::kUnchanged:
        continue;
      case Outcome::kAdded:
        *body += "add \"" + job.path + "\"\n";
        items->push_back({job.path, data, job.flags});
        ++summary->added;
        break;
      case Outcome::kPatched: {
        // The item's name may differ from the target path, so the patch line names both: the item
        // first, then the file it applies to.
        const std::string name = PatchItemName(job.path, &names);
        *body += "patch \"" + name + "\" \"" + job.path + "\"\n";
        items->push_back({name, data, job.flags});
        ++summary->patched;
        break;
      }
    }
    // Only added and patched jobs reach these totals: job.size before, the stored item's size
    // after.
    summary->bytes_before += job.size;
    summary->bytes_after += result.stored_size;
  }
  for (const std::string& line : plan.links) *body += line + "\n";
  for (const std::string& line : plan.dir_removals) *body += line + "\n";
  summary->links = plan.links.size();
  summary->added_dirs = plan.dir_additions.size();
  summary->removed = plan.removals.size();
  summary->removed_dirs = plan.dir_removals.size();
  return true;
}

bool WriteArchive(const std::string& destination, const std::string& scratch,
                  const std::string& type, const std::string& body,
                  const std::vector<ArchiveItem>& file_items, const BuildOptions& options,
                  std::string* error) {
  const std::string v2 = scratch + "/manifest-v2";
  const std::string v1 = scratch + "/manifest";
  // Two manifests from one body: the v2 one starts with a type line, the other holds only the
  // body.
  if (!WriteManifestItem(v2, "type \"" + type + "\"\n" + body, error) ||
      !WriteManifestItem(v1, body, error)) {
    return false;
  }
  // The manifests go first, each with mode 0644, then the file items in the order AssembleManifest
  // made them.
  std::vector<KabBuildItem> items = {{kManifestV2Name, v2.c_str(), 0644},
                                     {kManifestName, v1.c_str(), 0644}};
  for (const ArchiveItem& item : file_items) {
    items.push_back({item.name.c_str(), item.data_path.c_str(), item.flags});
  }
  // Copied into locals because ProductInfo takes writable char pointers, which the const options
  // cannot give.
  std::string channel = options.channel;
  std::string version = options.version;
  ProductInfo info{channel.data(), version.data()};
  // signing_seeds is viewed as consecutive seeds of KAB_SEED_SIZE bytes each; its size is passed
  // as the seed count.
  const auto* seeds =
      reinterpret_cast<const unsigned char(*)[KAB_SEED_SIZE]>(options.signing_seeds.data());
  if (kab_build_signed_items(destination.c_str(), static_cast<int>(items.size()), items.data(),
                             &info, seeds, options.signing_seeds.size()) != 0) {
    *error = "cannot write the archive " + destination;
    return false;
  }
  return true;
}

}  // namespace mkupdate
