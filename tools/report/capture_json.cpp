#include "report/capture_json.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace korvane::report {

namespace {
using Json = nlohmann::ordered_json;

std::string Dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void AppendInt(std::string& out, int64_t value) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// `"name":value` with a comma before every field but the first. Integers,
// booleans and nulls are written here; strings and doubles, where encoding
// matters, by nlohmann.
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
    void Int(const char* name, int64_t value) { AppendInt(Name(name), value); }
    template <typename T>
    void Int(const char* name, const std::optional<T>& value) {
        if (value)
            Int(name, static_cast<int64_t>(*value));
        else
            Null(name);
    }
    void Null(const char* name) { Name(name) += "null"; }
    void Bool(const char* name, bool value) { Name(name) += value ? "true" : "false"; }
    void String(const char* name, const std::string& value) { Name(name) += Dump(value); }
    void String(const char* name, const std::optional<std::string>& value) {
        if (value)
            String(name, *value);
        else
            Null(name);
    }
    void Double(const char* name, double value) { Name(name) += Dump(value); }
    void Double(const char* name, const std::optional<double>& value) {
        if (value)
            Double(name, *value);
        else
            Null(name);
    }

private:
    std::string& out_;
    bool first_ = true;
};

const char* FormName(TableForm form) {
    if (form == TableForm::Tab) return "tab";
    if (form == TableForm::Prose) return "prose";
    return nullptr;
}

void AppendPool(std::string& out, const PoolReport& pool) {
    ObjectWriter object(out);
    std::string& chunks = object.Name("chunks");
    chunks += '[';
    for (size_t i = 0; i < pool.chunks.size(); ++i) {
        const PoolChunk& chunk = pool.chunks[i];
        if (i > 0) chunks += ',';
        ObjectWriter item(chunks);
        item.Int("chunk", chunk.chunk);
        item.Int("size", chunk.size);
        item.Int("allocated", chunk.allocated);
        item.Int("free", chunk.free);
        item.Double("utilisation", chunk.utilisation);
        item.Double("fragmentation", chunk.fragmentation);
    }
    chunks += ']';
    object.Int("totalAllocated", pool.totalAllocated);
    object.Int("totalFree", pool.totalFree);
    object.Double("totalUtilisation", pool.totalUtilisation);
    object.Double("totalFragmentation", pool.totalFragmentation);
    object.Int("usedPageBytes", pool.usedPageBytes);
}

// Objects and arrays are written here; nlohmann encodes every value (the
// strings and the doubles above all). The sites are most of a large
// capture: each file name is encoded once.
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
    object.Name("kind") += snapshot.kind == SnapshotKind::Allocation ? "\"allocation\"" : "\"pool\"";
    object.String("label", snapshot.label);
    object.Int("timeMs", snapshot.timeMs);
    object.Int("pid", snapshot.pid);
    object.Bool("complete", snapshot.complete);
    object.Int("skippedRows", snapshot.skippedRows);
    if (const char* form = FormName(snapshot.form))
        object.Name("form") += std::string("\"") + form + "\"";
    else
        object.Null("form");
    AppendSites(object.Name("sites"), snapshot.sites, encodedNames);
    object.Int("allocated", snapshot.allocated);
    object.Int("pow2", snapshot.pow2);
    object.Int("sizeClass", snapshot.sizeClass);
    if (snapshot.pool)
        AppendPool(object.Name("pool"), *snapshot.pool);
    else
        object.Null("pool");
}

void AppendLeakData(std::string& out, const LeakData& data) {
    ObjectWriter object(out);
    object.Int("address", data.address);
    std::string& bytes = object.Name("bytes");
    bytes += '[';
    for (size_t i = 0; i < data.bytes.size(); ++i) {
        if (i > 0) bytes += ',';
        AppendInt(bytes, static_cast<unsigned char>(data.bytes[i]));
    }
    bytes += ']';
    object.String("text", data.text);
}

void AppendLeakGroup(std::string& out, const LeakGroup& group) {
    ObjectWriter object(out);
    object.Int("index", group.index);
    object.Int("blocks", group.blocks);
    object.Int("bytes", group.bytes);
    object.Int("firstNumber", group.firstNumber);
    object.Int("lastNumber", group.lastNumber);
    object.Int("thread", group.thread);
    object.Bool("walked", group.walked);
    std::string& frames = object.Name("frames");
    frames += '[';
    for (size_t i = 0; i < group.frames.size(); ++i) {
        if (i > 0) frames += ',';
        ObjectWriter frame(frames);
        frame.String("file", group.frames[i].file);
        frame.Int("line", group.frames[i].line);
        frame.String("function", group.frames[i].function);
    }
    frames += ']';
    if (group.data)
        AppendLeakData(object.Name("data"), *group.data);
    else
        object.Null("data");
}

void AppendLeakReport(std::string& out, const LeakReport& report) {
    ObjectWriter object(out);
    object.Int("timeMs", report.timeMs);
    object.Int("pid", report.pid);
    object.Bool("complete", report.complete);
    object.Int("skippedLines", report.skippedLines);
    object.Int("blocks", report.blocks);
    object.Int("bytes", report.bytes);
    object.Int("callStacks", report.callStacks);
    std::string& groups = object.Name("groups");
    groups += '[';
    for (size_t i = 0; i < report.groups.size(); ++i) {
        groups += i > 0 ? ",\n" : "\n";
        AppendLeakGroup(groups, report.groups[i]);
    }
    groups += ']';
    if (report.runtimeBlocks || report.runtimeBytes) {
        ObjectWriter runtime(object.Name("runtime"));
        runtime.Int("blocks", report.runtimeBlocks);
        runtime.Int("bytes", report.runtimeBytes);
    } else {
        object.Null("runtime");
    }
    object.Int("unrecorded", report.unrecorded);
    object.Bool("heapNotListed", report.heapNotListed);
}

void AppendLogEntry(std::string& out, const LogEntry& entry) {
    ObjectWriter object(out);
    object.Int("timeMs", entry.timeMs);
    object.Int("pid", entry.pid);
    object.String("text", entry.text);
}
}  // namespace

std::string CaptureToJson(const Capture& capture) {
    std::vector<std::string> encodedNames;
    encodedNames.reserve(capture.fileNames.size());
    for (const std::string& name : capture.fileNames) encodedNames.push_back(Dump(name));

    std::string out;
    {
        ObjectWriter object(out);
        object.Name("format") += "\"korvane-capture\"";
        object.Int("version", 1);
        object.String("source", capture.source);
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
        std::string& leaks = object.Name("leaks");
        leaks += '[';
        for (size_t i = 0; i < capture.leaks.size(); ++i) {
            leaks += i > 0 ? ",\n" : "\n";
            AppendLeakReport(leaks, capture.leaks[i]);
        }
        leaks += "\n]";
    }
    out += '\n';
    return out;
}

}  // namespace korvane::report
