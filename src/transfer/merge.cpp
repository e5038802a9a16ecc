#include "transfer/merge.hpp"

#include <array>
#include <optional>
#include <string>
#include <unordered_map>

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

// The working list of a merge with the plant names it holds, each folded
// once (plant_name_key), so that a lookup or a numbered name does not compare
// against every plant again.
class WorkingList {
public:
    explicit WorkingList(std::vector<Plant> plants) : plants_(std::move(plants)) {
        for (std::size_t i = 0; i < plants_.size(); ++i) first_.try_emplace(plant_name_key(plants_[i].name), i);
    }

    // The first plant, in list order, whose name is the same by same_plant_name.
    Plant* find(std::string_view name) {
        auto it = first_.find(plant_name_key(name));
        return it == first_.end() ? nullptr : &plants_[it->second];
    }

    void append(Plant p) {
        first_.try_emplace(plant_name_key(p.name), plants_.size());
        plants_.push_back(std::move(p));
    }

    // The first of "{base} (2)", "{base} (3)", ... that no plant's name is the
    // same as. Names are only ever added, so a number once taken stays
    // taken, and the search for a base goes on from where it last stopped.
    std::string numbered_name(const std::string& base) {
        std::size_t& n = next_number_.try_emplace(base, 2).first->second;
        for (;; ++n) {
            std::string candidate = base + " (" + std::to_string(n) + ")";
            if (!first_.contains(plant_name_key(candidate))) return candidate;
        }
    }

    std::vector<Plant> take() { return std::move(plants_); }

private:
    std::vector<Plant> plants_;
    std::unordered_map<std::string, std::size_t> first_;
    std::unordered_map<std::string, std::size_t> next_number_;
};

}  // namespace

std::vector<ImportChoice> import_choices_from(const json::Value& v) {
    std::vector<ImportChoice> out;
    for (const json::Value& item : json::expect_array(v)) out.push_back(choice_from(item));
    return out;
}

ImportResult merge_import(std::vector<Plant> stored, const PendingImport& pending,
                          const std::vector<ImportChoice>& choices) {
    ImportResult r;
    WorkingList working(std::move(stored));
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const ExportedPlant& record = pending[i];
        ImportAction action = ImportAction::Skip;
        for (const ImportChoice& c : choices) {
            if (c.index != i) continue;
            action = c.action;
            break;
        }
        if (validate_exported_plant(record)) action = ImportAction::Skip;

        if (action == ImportAction::Skip) {
            ++r.skipped;
            continue;
        }
        Plant* match = working.find(record.name);
        if (action == ImportAction::Replace && match) {
            // Keeps the matched plant's name, so the names taken stay as they are.
            *match = replacement(record, *match);
            ++r.replaced;
            continue;
        }
        std::string name(text::trim_unicode_ws(record.name));
        if (match) name = working.numbered_name(name);
        working.append(plant_from_import(record, new_id(), std::move(name)));
        ++r.added;
    }
    r.plants = working.take();
    return r;
}

}  // namespace vtr::transfer
