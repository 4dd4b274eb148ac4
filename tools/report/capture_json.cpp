#include "report/capture_json.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace korvane::report {

namespace {
using Json = nlohmann::ordered_json;

std::string Dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <typename T>
Json OrNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

void AppendInt(std::string& out, int64_t value) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// `"name":value` with a comma before every field but the first.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    ~ObjectWriter() { out_ += '}'; }
    std::string& Name(const char* name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
        return out_;
    }
    void Field(const char* name, const Json& value) { Name(name) += Dump(value); }
    void Int(const char* name, int64_t value) { AppendInt(Name(name), value); }

private:
    std::string& out_;
    bool first_ = true;
};

const char* KindName(SnapshotKind kind) {
    return kind == SnapshotKind::Allocation ? "allocation" : "pool";
}

Json FormName(TableForm form) {
    if (form == TableForm::Tab) return "tab";
    if (form == TableForm::Prose) return "prose";
    return nullptr;
}

Json PoolJson(const PoolReport& pool) {
    Json chunks = Json::array();
    for (const PoolChunk& chunk : pool.chunks)
        chunks.push_back(Json{{"chunk", chunk.chunk},
                              {"size", chunk.size},
                              {"allocated", chunk.allocated},
                              {"free", chunk.free},
                              {"utilisation", chunk.utilisation},
                              {"fragmentation", chunk.fragmentation}});
    return Json{{"chunks", std::move(chunks)},
                {"totalAllocated", OrNull(pool.totalAllocated)},
                {"totalFree", OrNull(pool.totalFree)},
                {"totalUtilisation", OrNull(pool.totalUtilisation)},
                {"totalFragmentation", OrNull(pool.totalFragmentation)},
                {"usedPageBytes", OrNull(pool.usedPageBytes)}};
}

// The sites are most of a large capture: written directly, each file name
// encoded once.
void AppendSites(std::string& out, const std::vector<CallSite>& sites,
                 const std::vector<std::string>& encodedNames) {
    out += '[';
    for (size_t i = 0; i < sites.size(); ++i) {
        const CallSite& site = sites[i];
        if (i > 0) out += ',';
        ObjectWriter object(out);
        object.Name("file") += site.file < encodedNames.size() ? encodedNames[site.file] : "null";
        object.Int("line", site.line);
        object.Int("maxBlock", site.maxBlock);
        object.Int("blocks", site.blocks);
        object.Int("total", site.total);
        object.Int("totalBefore", site.totalBefore);
    }
    out += ']';
}

void AppendSnapshot(std::string& out, const Snapshot& snapshot, size_t index,
                    const std::vector<std::string>& encodedNames) {
    ObjectWriter object(out);
    object.Int("index", static_cast<int64_t>(index));
    object.Field("kind", KindName(snapshot.kind));
    object.Field("label", OrNull(snapshot.label));
    object.Field("timeMs", OrNull(snapshot.timeMs));
    object.Field("pid", OrNull(snapshot.pid));
    object.Field("complete", snapshot.complete);
    object.Int("skippedRows", snapshot.skippedRows);
    object.Field("form", FormName(snapshot.form));
    AppendSites(object.Name("sites"), snapshot.sites, encodedNames);
    object.Field("allocated", OrNull(snapshot.allocated));
    object.Field("pow2", OrNull(snapshot.pow2));
    object.Field("sizeClass", OrNull(snapshot.sizeClass));
    object.Field("pool", snapshot.pool ? PoolJson(*snapshot.pool) : Json(nullptr));
}

void AppendLogEntry(std::string& out, const LogEntry& entry) {
    ObjectWriter object(out);
    object.Field("timeMs", OrNull(entry.timeMs));
    object.Field("pid", OrNull(entry.pid));
    object.Field("text", entry.text);
}
}  // namespace

std::string CaptureToJson(const Capture& capture) {
    std::vector<std::string> encodedNames;
    encodedNames.reserve(capture.fileNames.size());
    for (const std::string& name : capture.fileNames) encodedNames.push_back(Dump(name));

    std::string out;
    {
        ObjectWriter object(out);
        object.Field("format", "korvane-capture");
        object.Int("version", 1);
        object.Field("source", capture.source);
        object.Int("skippedRows", capture.skippedRows);
        std::string& log = object.Name("log");
        log += '[';
        for (size_t i = 0; i < capture.log.size(); ++i) {
            log += i > 0 ? ",\n" : "\n";
            AppendLogEntry(log, capture.log[i]);
        }
        log += "\n]";
        std::string& snapshots = object.Name("snapshots");
        snapshots += '[';
        for (size_t i = 0; i < capture.snapshots.size(); ++i) {
            snapshots += i > 0 ? ",\n" : "\n";
            AppendSnapshot(snapshots, capture.snapshots[i], i, encodedNames);
        }
        snapshots += "\n]";
    }
    out += '\n';
    return out;
}

}  // namespace korvane::report
