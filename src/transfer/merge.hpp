// The import merge: the user's choice per imported plant, applied to the
// stored plant list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "json/json.hpp"
#include "plants/model.hpp"
#include "transfer/exported_plant.hpp"

namespace vtr::transfer {

enum class ImportAction { Keep, Replace, Skip };

struct ImportChoice {
    std::uint64_t index = 0;
    ImportAction action = ImportAction::Skip;
};

// A list of choices; each an object {"index", "action"} or an array of the
// two. Throws json::ReadFailure.
std::vector<ImportChoice> import_choices_from(const json::Value& v);

struct ImportResult {
    std::vector<plants::Plant> plants;
    std::size_t added = 0;
    std::size_t replaced = 0;
    std::size_t skipped = 0;
};

// Applies the choices to `stored` in pending order. A plant without a choice,
// or one that fails the plant checks, is skipped; of two choices for one
// index the first counts. Replacing keeps the stored id and name and carries
// stored passwords over where the import has none.
ImportResult merge_import(std::vector<plants::Plant> stored, const PendingImport& pending,
                          const std::vector<ImportChoice>& choices);

}  // namespace vtr::transfer
