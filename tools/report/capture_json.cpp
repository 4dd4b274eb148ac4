/*
 * Writes a parsed capture as JSON by appending to a single string, without building a JSON tree of
 * the whole capture. One function per kind of record opens an ObjectWriter on that string, names
 * each field and appends its value, and nested objects and arrays are written in place between
 * their parent's fields. Because everything shares the one string, the order of the calls is the
 * order of the output, and an inner object must be closed before its parent goes on. File names
 * are encoded once at the start and then looked up by index for each site.
 */
#include "report/capture_json.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "report/misuse_list.h"

namespace korvane::report {

namespace {
using Json = nlohmann::ordered_json;

// An indent of -1 gives compact output, and text outside ASCII is left as UTF-8 and not escaped.
// The replace handler matters because captured text can hold any bytes: with nlohmann's default
// handler, invalid UTF-8 would throw.
std::string Dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void AppendInt(std::string& out, int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and its error code needs no check.
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// `"name":value` with a comma before every field but the first. Integers,
// booleans and nulls are written here; strings and doubles, where encoding
// matters, by nlohmann.
class ObjectWriter {
public:
    // The braces are tied to the writer's lifetime: the object is closed where the writer goes out
    // of scope. A nested writer therefore needs a scope of its own that ends before the parent
    // writes its next field.
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    ~ObjectWriter() { out_ += '}'; }
    // Returns the output string so that the caller can append the value, and exactly one value
    // must follow each call or the JSON is malformed. The name is copied without escaping, so it
    // has to be a plain literal with no quotes or backslashes.
    std::string& Name(const char* name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
        return out_;
    }
    void Int(const char* name, int64_t value) { AppendInt(Name(name), value); }
    // An absent value still writes its field, as null, so readers find the same keys in every
    // record. Widening to 64 bits keeps an unsigned figure such as 4294967295 from turning
    // negative.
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
    // JSON has no form for NaN or infinity; nlohmann writes null for them, so the output stays
    // valid.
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

// How an array's items are laid out: on one line, or one item a line with
// the closing bracket after the last item or on a line of its own.
enum class Layout { kOneLine, kItemLines, kItemLinesClosed };

// `[item,item]` in `layout`; write(out, item, index) writes each item.
template <class Items, class Write>
void AppendArray(std::string& out, const Items& items, Layout layout, Write write) {
    out += '[';
    // The separator goes before each item, so none trails after the last. With no items,
    // kItemLines gives "[]" while kItemLinesClosed gives "[", a line break and "]".
    for (size_t i = 0; i < items.size(); ++i) {
        if (layout == Layout::kOneLine) {
            if (i > 0) out += ',';
        } else {
            out += i > 0 ? ",\n" : "\n";
        }
        write(out, items[i], i);
    }
    out += layout == Layout::kItemLinesClosed ? "\n]" : "]";
}

const char* FormName(TableForm form) {
    if (form == TableForm::Tab) return "tab";
    if (form == TableForm::Prose) return "prose";
    // Null stands for a snapshot without a table; AppendSnapshot then writes the form as a JSON
    // null and not as a string.
    return nullptr;
}

void AppendPool(std::string& out, const PoolReport& pool) {
    ObjectWriter object(out);
    AppendArray(object.Name("chunks"), pool.chunks, Layout::kOneLine,
                [](std::string& chunks, const PoolChunk& chunk, size_t) {
                    // This writer's closing brace is added when the lambda returns, before
                    // AppendArray puts the comma for the next chunk.
                    ObjectWriter item(chunks);
                    item.Int("chunk", chunk.chunk);
                    item.Int("size", chunk.size);
                    item.Int("allocated", chunk.allocated);
                    item.Int("free", chunk.free);
                    item.Double("utilisation", chunk.utilisation);
                    item.Double("fragmentation", chunk.fragmentation);
                });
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
    AppendArray(out, sites, Layout::kOneLine,
                [&encodedNames](std::string& items, const CallSite& site, size_t) {
                    ObjectWriter object(items);
                    // The encoded names already carry their quotes and escapes, so they are
                    // appended as they are. An index outside the table gives null, which keeps the
                    // row and its figures.
                    object.Name("file") +=
                        site.file < encodedNames.size() ? encodedNames[site.file] : "null";
                    object.Int("line", site.line);
                    object.Int("maxBlock", site.maxBlock);
                    object.Int("blocks", site.blocks);
                    object.Int("total", site.total);
                    object.Int("totalBefore", site.totalBefore);
                });
}

void AppendSnapshot(std::string& out, const Snapshot& snapshot, size_t index,
                    const std::vector<std::string>& encodedNames) {
    ObjectWriter object(out);
    object.Int("index", static_cast<int64_t>(index));
    // The quotes are part of these literals because Name() leaves the whole value to its caller.
    object.Name("kind") +=
        snapshot.kind == SnapshotKind::Allocation ? "\"allocation\"" : "\"pool\"";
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
    AppendArray(object.Name("bytes"), data.bytes, Layout::kOneLine,
                [](std::string& bytes, char byte, size_t) {
                    // Where char is signed, a byte such as 0xFF would come out as -1; the cast
                    // makes it 255, so the array holds numbers from 0 to 255.
                    AppendInt(bytes, static_cast<unsigned char>(byte));
                });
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
    AppendArray(object.Name("frames"), group.frames, Layout::kOneLine,
                [](std::string& frames, const LeakFrame& leakFrame, size_t) {
                    // Each form's own fields, as the line gave them.
                    ObjectWriter frame(frames);
                    // A frame has one of three sets of fields, picked in this order: module and
                    // offset, address alone, or file and line. Readers have to look at which keys
                    // are present, since the other forms' keys are left out and not written as
                    // null.
                    if (leakFrame.module) {
                        frame.String("module", leakFrame.module);
                        frame.Int("offset", leakFrame.offset);
                    } else if (leakFrame.address) {
                        frame.Int("address", leakFrame.address);
                    } else {
                        frame.String("file", leakFrame.file);
                        frame.Int("line", leakFrame.line);
                    }
                    frame.String("function", leakFrame.function);
                });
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
    AppendArray(object.Name("groups"), report.groups, Layout::kItemLines,
                [](std::string& groups, const LeakGroup& group, size_t) {
                    AppendLeakGroup(groups, group);
                });
    // One figure is enough to write the object, and the other is then null inside it. Only when
    // both are absent is the whole field null.
    if (report.runtimeBlocks || report.runtimeBytes) {
        // The writer lives just for this block, so its brace is closed before "unrecorded" is
        // added to the report.
        ObjectWriter runtime(object.Name("runtime"));
        runtime.Int("blocks", report.runtimeBlocks);
        runtime.Int("bytes", report.runtimeBytes);
    } else {
        object.Null("runtime");
    }
    object.Int("unrecorded", report.unrecorded);
    object.Bool("heapNotListed", report.heapNotListed);
}

// Unlike the frames of a leak group, a crash frame always has the same six keys, with null for
// those its line did not give.
void AppendCrashFrame(std::string& out, const CrashFrame& frame) {
    ObjectWriter object(out);
    object.Int("address", frame.address);
    object.String("module", frame.module);
    object.Int("offset", frame.offset);
    object.String("file", frame.file);
    object.Int("line", frame.line);
    object.String("function", frame.function);
}

void AppendCrash(std::string& out, const Crash& crash) {
    ObjectWriter object(out);
    object.Int("timeMs", crash.timeMs);
    object.Int("process", crash.process);
    object.Int("thread", crash.thread);
    object.Int("code", crash.code);
    object.String("name", crash.name);
    object.String("access", crash.access);
    object.Int("address", crash.address);
    object.Int("at", crash.at);
    object.String("head", crash.head);
    AppendArray(object.Name("frames"), crash.frames, Layout::kItemLines,
                [](std::string& frames, const CrashFrame& frame, size_t) {
                    AppendCrashFrame(frames, frame);
                });
    object.Int("leftOut", crash.leftOut);
    // The count means nothing without the function it belongs to, so both are written together or
    // the field is null.
    if (crash.selfCalling) {
        ObjectWriter recursion(object.Name("recursion"));
        recursion.String("function", *crash.selfCalling);
        recursion.Int("calls", crash.selfCalls);
    } else {
        object.Null("recursion");
    }
    object.String("stopped", crash.stopped);
    object.String("hint", crash.hint);
}

void AppendLines(std::string& out, const std::vector<std::string>& lines) {
    AppendArray(out, lines, Layout::kOneLine,
                [](std::string& item, const std::string& line, size_t) { item += Dump(line); });
}

void AppendMisusePlace(std::string& out, const MisusePlace& place) {
    ObjectWriter object(out);
    object.String("kind", place.kind);
    object.Int("count", static_cast<int64_t>(place.count));
    object.String("message", place.message);
    AppendLines(object.Name("stack"), place.stack);
    AppendLines(object.Name("allocated"), place.allocated);
    AppendLines(object.Name("released"), place.released);
}

void AppendLogEntry(std::string& out, const LogEntry& entry) {
    ObjectWriter object(out);
    object.Int("timeMs", entry.timeMs);
    object.Int("pid", entry.pid);
    object.String("text", entry.text);
}
}  // namespace

std::string CaptureToJson(const Capture& capture) {
    // Holds one encoded string for each entry of fileNames, at the same position, so that a site's
    // file index works for both tables.
    std::vector<std::string> encodedNames;
    encodedNames.reserve(capture.fileNames.size());
    for (const std::string& name : capture.fileNames) encodedNames.push_back(Dump(name));

    std::string out;
    {
        // The block ends the outer object: its closing brace has to be in the string before the
        // final line break is added below.
        ObjectWriter object(out);
        object.Name("format") += "\"korvane-capture\"";
        object.Int("version", 1);
        object.String("source", capture.source);
        object.Int("skippedRows", capture.skippedRows);
        AppendArray(
            object.Name("log"), capture.log, Layout::kItemLinesClosed,
            [](std::string& log, const LogEntry& entry, size_t) { AppendLogEntry(log, entry); });
        AppendArray(
            object.Name("snapshots"), capture.snapshots, Layout::kItemLinesClosed,
            [&encodedNames](std::string& snapshots, const Snapshot& snapshot, size_t index) {
                AppendSnapshot(snapshots, snapshot, index, encodedNames);
            });
        AppendArray(object.Name("leaks"), capture.leaks, Layout::kItemLinesClosed,
                    [](std::string& leaks, const LeakReport& report, size_t) {
                        AppendLeakReport(leaks, report);
                    });
        AppendArray(
            object.Name("crashes"), capture.crashes, Layout::kItemLinesClosed,
            [](std::string& crashes, const Crash& crash, size_t) { AppendCrash(crashes, crash); });
        // The capture has no misuse field of its own; the list is worked out from the capture
        // here, each time the JSON is written.
        AppendArray(object.Name("misuse"), MisuseList(capture), Layout::kItemLinesClosed,
                    [](std::string& misuse, const MisusePlace& place, size_t) {
                        AppendMisusePlace(misuse, place);
                    });
    }
    out += '\n';
    return out;
}

}  // namespace korvane::report
