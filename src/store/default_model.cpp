#include "store/default_model.h"

#include "store/model_store.h"

namespace q {

DefaultModel choose_default_model(std::string_view dir) {
  DefaultModel choice;
  for (const ModelEntry& e : list_models(dir)) {
    if (e.kind == kind_name(ModelKind::Genome)) {
      if (!choice.genome_path) choice.genome_path = e.path;
      continue;
    }
    if (choice.loaded) continue;
    auto loaded = load_checkpoint(e.path);
    if (!loaded) {
      choice.skipped.push_back(SkippedModel{e.path, loaded.error()});
      continue;
    }
    choice.loaded = std::move(*loaded);
    choice.path = e.path;
  }
  return choice;
}

}  // namespace q
