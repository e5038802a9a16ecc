/*
 * Applies the user's choices to an opened import and produces the new plant list with counts.
 * Choices are first read from JSON; the merge then walks the pending records in order, looks up
 * each one's choice and skips, replaces or adds. It works on one growing list, so a record is also
 * compared with the plants added before it in the same import. Saving the list is left to the
 * caller.
 */
#include "transfer/merge.hpp"

#include <array>
#include <optional>
#include <string>

#include "json/record.hpp"
#include "text/white_space.hpp"

namespace vtr::transfer {

using plants::Plant;

namespace {

constexpr std::array<std::pair<std::string_view, ImportAction>, 3> kActions{{
    {"keep", ImportAction::Keep},
    {"replace", ImportAction::Replace},
    {"skip", ImportAction::Skip},
}};

// Names must match exactly, so "Keep" is refused. `offset` only places the error in the text.
ImportAction action_named(const std::string& name, std::size_t offset) {
    for (const auto& [n, a] : kActions)
        if (n == name) return a;
    throw json::ReadFailure("unknown variant `" + name + "`, expected one of `keep`, `replace`, `skip`", offset);
}

// An action is either a plain string or an object with one key and a null value: "keep" and
// {"keep": null} mean the same. {"keep": 1} fails on its value, and an object with two keys fails
// as a whole.
ImportAction action_from(const json::Value& v) {
    if (v.kind == json::Kind::String) return action_named(v.text, v.end);
    if (v.kind == json::Kind::Object && v.members.size() == 1) {
        const auto& [key, inner] = v.members.front();
        ImportAction a = action_named(key, v.end);
        if (!inner.is_null()) json::fail_type(inner, "unit variant");
        return a;
    }
    json::fail_type(v, "enum ImportAction");
}

// The index is not compared with the pending list here; one beyond its end matches no record in
// merge_import and has no effect.
ImportChoice choice_from(const json::Value& v) {
    static constexpr json::Field<ImportChoice> kFields[] = {
        {"index", json::set<&ImportChoice::index, json::expect_u64>, json::kRequired},
        {"action", json::set<&ImportChoice::action, action_from>, json::kRequired},
    };
    // A choice's array that is too long is reported by its length, not as
    // trailing characters.
    if (v.kind == json::Kind::Array && v.items.size() > std::size(kFields))
        throw json::ReadFailure(
            "invalid length " + std::to_string(v.items.size()) + ", expected fewer elements in array", v.end);
    return json::read_record(v, "ImportChoice", kFields, json::RecordForm::ObjectOrArray);
}

// Fills in passwords that the import lacks from the stored device of the same name. The first
// match decides even if it has no password: with stored "Tor" (none) and "tor" (set), an imported
// "TOR" stays without one.
template <typename Device>
void carry_passwords(std::vector<Device>& imported, const std::vector<Device>& stored) {
    for (Device& d : imported) {
        if (d.password) continue;
        for (const Device& s : stored) {
            if (!same_plant_name(s.name, d.name)) continue;
            if (s.password) d.password = s.password;
            break;
        }
    }
}

// The stored id and spelling of the name stay. What the record leaves out is taken from the stored
// plant, so an export made without passwords does not erase them.
Plant replacement(const ExportedPlant& record, const Plant& matched) {
    Plant p = plant_from_import(record, matched.id, matched.name);
    if (!record.vnc_password) p.vnc_password = matched.vnc_password;
    if (!record.cameras.empty())
        carry_passwords(p.cameras, matched.cameras);
    else
        p.cameras = matched.cameras;
    // The visualisations and vnc_name are taken as a unit: if the record has either, both come
    // from the record, otherwise both stay as stored.
    if (!record.visus.empty() || record.vnc_name) {
        carry_passwords(p.visus, matched.visus);
    } else {
        p.visus = matched.visus;
        p.vnc_name = matched.vnc_name;
    }
    return p;
}

// The pointer is into `list` and becomes invalid once the list grows, so it must be used before a
// push_back.
Plant* find_by_name(std::vector<Plant>& list, std::string_view name) {
    for (Plant& p : list)
        if (same_plant_name(p.name, name)) return &p;
    return nullptr;
}

// Counting starts at 2 because the existing plant is the first. With "Nord" and "NORD (2)" in the
// list, the base "Nord" gives "Nord (3)".
std::string numbered_name(std::vector<Plant>& list, const std::string& base) {
    for (std::size_t n = 2;; ++n) {
        std::string candidate = base + " (" + std::to_string(n) + ")";
        if (!find_by_name(list, candidate)) return candidate;
    }
}

}  // namespace

std::vector<ImportChoice> import_choices_from(const json::Value& v) {
    std::vector<ImportChoice> out;
    for (const json::Value& item : json::expect_array(v)) out.push_back(choice_from(item));
    return out;
}

ImportResult merge_import(std::vector<Plant> stored, const PendingImport& pending,
                          const std::vector<ImportChoice>& choices) {
    ImportResult r;
    r.plants = std::move(stored);
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const ExportedPlant& record = pending[i];
        // A record without a choice is skipped. If several choices name one index, the first
        // counts.
        ImportAction action = ImportAction::Skip;
        for (const ImportChoice& c : choices) {
            if (c.index != i) continue;
            action = c.action;
            break;
        }
        // Overrides the user's choice, so an invalid record never enters the list.
        if (validate_exported_plant(record)) action = ImportAction::Skip;

        if (action == ImportAction::Skip) {
            ++r.skipped;
            continue;
        }
        Plant* match = find_by_name(r.plants, record.name);
        // Replace without a match falls through and adds the plant, counted as added. Each record
        // raises exactly one of the three counts.
        if (action == ImportAction::Replace && match) {
            *match = replacement(record, *match);
            ++r.replaced;
            continue;
        }
        std::string name(text::trim_unicode_ws(record.name));
        // Keep with a match adds a second plant under a free name and leaves the existing one
        // untouched.
        if (match) name = numbered_name(r.plants, name);
        r.plants.push_back(plant_from_import(record, new_id(), std::move(name)));
        ++r.added;
    }
    return r;
}

}  // namespace vtr::transfer
