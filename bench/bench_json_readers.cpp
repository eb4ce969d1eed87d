// JSON readers side by side on the same generated envelope and its payload (written by bench_manifest --write):
// each reader fills the same records (Manifest with its FileEntry list, the envelope's two strings), so the figures
// include building the values the updater keeps, not just lexing.
//
//   bench_json_readers ENVELOPE [benchmark flags]      (ENVELOPE.payload must sit next to it)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/json.h"
#include "manifest/manifest.h"

#ifdef TARV_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#endif
#ifdef TARV_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace tarv {
namespace {

// Times several JSON readers on two texts, the envelope and its payload, which main loads into
// these globals before it registers a benchmark. The readers share one signature, so reg can hand
// each of them to run, which tries the reader once untimed and then loops over it. Payload readers
// fill a Manifest that sameAsOurs compares with what decodeJSON makes of the same text, except for
// the lex-only one, which stores nothing. On the envelope the check is only that the decoded
// payload string is as long as gPayload.
std::string gEnvelope, gPayload;

// Every reader must have read the same thing; a reader that does not fails its benchmark.
bool sameAsOurs(const Manifest& m) {
  // Decoded on the first call and kept for the rest of the run, so gPayload must be loaded by
  // then. That first call comes from the untimed trial in run, which keeps this extra decode out
  // of the figures.
  static const Manifest want = [] {
    Manifest w;
    if (!decodeJSON(gPayload, w)) std::abort();
    return w;
  }();
  // The counts must agree before the loop below may index want.files() with positions taken from
  // m.
  if (m.Build != want.Build || m.Product != want.Product || m.files().size() != want.files().size()) return false;
  for (size_t i = 0; i < m.files().size(); ++i) {
    const FileEntry &a = m.files()[i], &b = want.files()[i];
    if (a.Path != b.Path || a.Size != b.Size || a.SHA256 != b.SHA256 || a.Stored != b.Stored || a.Enc != b.Enc ||
        a.Exec != b.Exec)
      return false;
  }
  return true;
}

// check: the reader fills the records (all but the lexing floor), which must then equal ours.
template <class Read>
void run(benchmark::State& state, const std::string& text, Read read, bool check) {
  {
    Manifest m;
    // The trial compares addresses, not contents: sameAsOurs runs only when text is the global
    // gPayload itself, because reading an envelope leaves m without records to compare.
    if (!read(text, m) || (check && &text == &gPayload && !sameAsOurs(m))) {
      state.SkipWithError("the reader did not read the manifest as ours does");
      return;
    }
  }
  for (auto _ : state) {
    // A fresh Manifest per iteration makes each read build its records from nothing; destroying
    // them is part of the measured time as well.
    Manifest m;
    benchmark::DoNotOptimize(read(text, m));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// Ours: nlohmann's SAX tokenizer driving the record sinks.
bool oursManifest(const std::string& text, Manifest& m) { return bool(decodeJSON(text, m)); }
bool oursEnvelope(const std::string& text, Manifest&) {
  envelope e;
  // The envelope holds the payload as an escaped string, where a quote takes two characters, so
  // equal sizes show that the escapes were resolved. The Manifest parameter is there only to fit
  // the common signature.
  return decodeJSON(text, e) && e.Payload.size() == gPayload.size();
}

// nlohmann's SAX tokenizer with a handler that does nothing: the floor of the current reader's lexing.
struct NullSax : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false makes sax_parse return false, so malformed text fails the trial in run instead
  // of being timed.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};
bool nlohmannLexOnly(const std::string& text, Manifest&) {
  NullSax sax;
  // The last argument turns strict mode off: the parser stops after the top-level value and does
  // not check that the text ends there.
  return nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, false);
}

// nlohmann's DOM, then the records taken from it.
bool nlohmannDom(const std::string& text, Manifest& m) {
  // With exceptions turned off, a syntax error yields a discarded value, which the next line turns
  // into a failed read.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return false;
  // A "payload" member marks the envelope. Its string is measured through a reference, without a
  // copy, and m stays empty.
  if (j.contains("payload")) return j["payload"].get_ref<const std::string&>().size() == gPayload.size();
  m.Build = j["build"].get<int64_t>();
  m.Product = j["product"].get<std::string>();
  auto& files = m.Files.emplace();
  files.reserve(j["files"].size());
  for (const auto& f : j["files"]) {
    FileEntry& e = files.emplace_back();
    e.Path = m.keep(f["p"].get_ref<const std::string&>());
    e.Size = f["size"].get<int64_t>();
    e.SHA256 = m.keep(f["sha"].get_ref<const std::string&>());
    e.Stored = f["z"].get<int64_t>();
    e.Enc = m.keep(f["enc"].get_ref<const std::string&>());
    // "x" may be absent, which means not executable; f is const, so it must be looked up with
    // contains before it is indexed.
    e.Exec = f.contains("x") && f["x"].get<bool>();
  }
  return true;
}

#ifdef TARV_BENCH_RAPIDJSON
// RapidJSON's SAX reader filling the records directly: the way ours would use it.
struct RapidHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RapidHandler> {
  Manifest& m;
  envelope env;
  int depth = 0;
  bool inFiles = false;
  std::string key;
  explicit RapidHandler(Manifest& out) : m(out) {}
  // Only objects change depth, arrays do not: the root is depth 1 and an object in "files" is
  // depth 2. The pointer is fetched anew for each value because emplace_back may move the entries.
  FileEntry* entry() { return inFiles && depth == 2 ? &m.Files->back() : nullptr; }
  bool Int64(int64_t v) {
    if (FileEntry* e = entry())
      (key == "size" ? e->Size : e->Stored) = v;
    else if (depth == 1 && key == "build")
      m.Build = v;
    return true;
  }
  // RapidJSON reports an integer through the narrowest callback that fits, so a build of 1234
  // arrives at Uint and one above 32 bits at Uint64. All of them are funnelled into Int64.
  bool Int(int v) { return Int64(v); }
  bool Uint(unsigned v) { return Int64(v); }
  // A value above INT64_MAX returns false, which makes RapidJSON stop with a termination error, so
  // rapidSax fails rather than storing a wrapped number.
  bool Uint64(uint64_t v) { return v <= uint64_t(INT64_MAX) && Int64(int64_t(v)); }
  bool Bool(bool b) {
    if (FileEntry* e = entry()) e->Exec = b;
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    // s is valid only during this callback, so entry texts go through the manifest's arena and the
    // others are assigned to strings.
    std::string_view v(s, n);
    if (FileEntry* e = entry()) {
      if (key == "p")
        e->Path = m.textArena().keep(v);
      else if (key == "sha")
        e->SHA256 = m.textArena().keep(v);
      else if (key == "enc")
        e->Enc = m.textArena().keep(v);
    } else if (depth == 1) {
      if (key == "product")
        m.Product = v;
      else if (key == "payload")
        env.Payload = v;
      else if (key == "sig")
        env.Sig = v;
    }
    return true;
  }
  // The name stays in key until the next one arrives, which is how the value callbacks know what
  // they are given.
  bool Key(const char* s, rapidjson::SizeType n, bool) { return key.assign(s, n), true; }
  bool StartObject() {
    ++depth;
    // The entry is appended when its object opens, so entry() can already return it for the first
    // value inside.
    if (inFiles && depth == 2) m.Files->emplace_back();
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return --depth, true; }
  bool StartArray() {
    if (depth == 1 && key == "files") inFiles = true, m.Files.emplace();
    return true;
  }
  bool EndArray(rapidjson::SizeType) { return inFiles = false, true; }
};
bool rapidSax(const std::string& text, Manifest& m) {
  RapidHandler h(m);
  rapidjson::Reader reader;
  rapidjson::StringStream in(text.c_str());
  if (reader.Parse<rapidjson::kParseValidateEncodingFlag>(in, h).IsError()) return false;
  // The envelope is recognised by its length. It contains the whole payload and more, so the
  // payload's own text is shorter and skips the comparison.
  return text.size() != gEnvelope.size() || h.env.Payload.size() == gPayload.size();
}

// RapidJSON's DOM, then the records taken from it.
bool rapidDom(const std::string& text, Manifest& m) {
  rapidjson::Document d;
  if (d.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size()).HasParseError()) return false;
  if (d.HasMember("payload")) return d["payload"].GetStringLength() == gPayload.size();
  m.Build = d["build"].GetInt64();
  m.Product = d["product"].GetString();
  auto& files = m.Files.emplace();
  const auto& arr = d["files"].GetArray();
  files.reserve(arr.Size());
  for (const auto& f : arr) {
    FileEntry& e = files.emplace_back();
    TextArena& arena = m.textArena();
    // The view is built with the stored length, so the text is not scanned again for its end.
    e.Path = arena.keep({f["p"].GetString(), f["p"].GetStringLength()});
    e.Size = f["size"].GetInt64();
    e.SHA256 = arena.keep({f["sha"].GetString(), f["sha"].GetStringLength()});
    e.Stored = f["z"].GetInt64();
    e.Enc = arena.keep({f["enc"].GetString(), f["enc"].GetStringLength()});
    // FindMember is used because "x" may be missing; operator[] on a missing member is an
    // assertion failure in RapidJSON.
    auto x = f.FindMember("x");
    e.Exec = x != f.MemberEnd() && x->value.GetBool();
  }
  return true;
}
#endif

#ifdef TARV_BENCH_SIMDJSON
// simdjson's On-Demand front end: the records taken as the document is walked.
bool simdOnDemand(const std::string& text, Manifest& m) {
  // Static so that its internal buffers are reused between calls; they first grow in the untimed
  // trial. One parser can serve only one document at a time, so this function must not run on two
  // threads at once.
  static simdjson::ondemand::parser parser;
  simdjson::padded_string padded(text);  // its input must be padded: a copy of the text, as the updater would need
  auto doc = parser.iterate(padded);
  simdjson::ondemand::object root;
  // Each get returns an error code, zero on success, so a true condition here and below means the
  // read failed.
  if (doc.get_object().get(root)) return false;
  for (auto field : root) {
    std::string_view k;
    if (field.unescaped_key().get(k)) return false;
    if (k == "payload") {
      std::string_view p;
      if (field.value().get_string().get(p)) return false;
      // p points into the parser's buffer. Copying it makes the figure include building the
      // string, as the other front ends that store the payload do.
      std::string copy(p);
      if (copy.size() != gPayload.size()) return false;
    } else if (k == "build") {
      if (field.value().get_int64().get(m.Build)) return false;
    } else if (k == "product") {
      std::string_view p;
      if (field.value().get_string().get(p)) return false;
      m.Product = p;
    } else if (k == "files") {
      auto& files = m.Files.emplace();
      for (auto item : field.value().get_array()) {
        // The reference is used only until the next item, whose emplace_back may move the entries.
        FileEntry& e = files.emplace_back();
        simdjson::ondemand::object o;
        if (item.get_object().get(o)) return false;
        for (auto f : o) {
          std::string_view fk, s;
          if (f.unescaped_key().get(fk)) return false;
          if (fk == "size" || fk == "z") {
            // The key picks the destination and the number is written straight into it; keys not
            // named in this chain are passed over by the iteration.
            if (f.value().get_int64().get(fk == "size" ? e.Size : e.Stored)) return false;
          } else if (fk == "x") {
            if (f.value().get_bool().get(e.Exec)) return false;
          } else if (fk == "p" || fk == "sha" || fk == "enc") {
            if (f.value().get_string().get(s)) return false;
            (fk == "p" ? e.Path : fk == "sha" ? e.SHA256 : e.Enc) = m.textArena().keep(s);
          }
        }
      }
    }
  }
  return true;
}
#endif

void reg(const char* name, const std::string& text, bool (*read)(const std::string&, Manifest&), bool check = true) {
  // text is captured by reference and read when the benchmarks run, long after reg has returned,
  // so callers must pass something that lives that long, as the two globals do.
  benchmark::RegisterBenchmark(name, [&text, read, check](benchmark::State& s) { run(s, text, read, check); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace
}  // namespace tarv

int main(int argc, char** argv) {
  using namespace tarv;
  // The envelope has to come first: a leading flag is taken for a missing file name and ends with
  // exit code 2, while unreadable files give 1.
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: bench_json_readers ENVELOPE [benchmark flags]\n");
    return 2;
  }
  auto env = readFileText(pathFromUTF8(argv[1]));
  auto payload = readFileText(pathFromUTF8(std::string(argv[1]) + ".payload"));
  if (!env || !payload) {
    std::fprintf(stderr, "cannot read %s and its .payload\n", argv[1]);
    return 1;
  }
  gEnvelope = std::move(*env);
  gPayload = std::move(*payload);
  reg("payload/ours", gPayload, oursManifest);
  reg("payload/nlohmann_sax_lex_only", gPayload, nlohmannLexOnly, false);
  reg("payload/nlohmann_dom", gPayload, nlohmannDom);
  reg("envelope/ours", gEnvelope, oursEnvelope);
  reg("envelope/nlohmann_dom", gEnvelope, nlohmannDom);
#ifdef TARV_BENCH_RAPIDJSON
  reg("payload/rapidjson_sax", gPayload, rapidSax);
  reg("payload/rapidjson_dom", gPayload, rapidDom);
  reg("envelope/rapidjson_sax", gEnvelope, rapidSax);
  reg("envelope/rapidjson_dom", gEnvelope, rapidDom);
#endif
#ifdef TARV_BENCH_SIMDJSON
  reg("payload/simdjson_ondemand", gPayload, simdOnDemand);
  reg("envelope/simdjson_ondemand", gEnvelope, simdOnDemand);
#endif
  // Drops the file name so that the benchmark library sees only its own flags: "prog ENV --f" with
  // argc 3 becomes "prog --f" with argc 2.
  argv[1] = argv[0];
  --argc, ++argv;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
