#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "download/DownloadRequest.h"
#include "download/detail/TaskStore.h"
#include "pipeline/ProcessingState.h"
#include "platform/host/PosixFileManager.h"
#include "support/BoxBuilder.h"
#include "support/BoxEditor.h"
#include "support/MediaMaker.h"
#include "support/ParameterSetBuilder.h"

/// Writes what the fuzzers begin with: one directory for each, small inputs that are as they should be.
namespace tarn::test {
namespace {

/// Where they are written.
Path place;

void add(const std::string& fuzzer, ByteView seed) {
  static int count = 0;
  std::filesystem::create_directories(place / fuzzer);
  std::ofstream(place / fuzzer / fmt::format("seed{:02}", count++), std::ios::binary) << textOf(seed);
}

/// Some pictures of 32 by 32, and what else is asked.
Bytes movie(const std::string& codec, const std::string& more) {
  const Path file = encodedVideo({.codec = codec,
                                  .parameters = "keyint=5:repeat-headers=1",
                                  .size = "32x32",
                                  .seconds = 1,
                                  .more = words(more + " -frames:v 10")});
  PosixFileManager files(file.parent_path());
  return readFile(files, file);
}

void movies() {
  const std::string sound = "-f lavfi -i sine=r=48000 -c:a aac -b:a 16k ";
  const std::vector<Bytes> files{movie("libx264", "-tag:v avc3"), movie("libx265", ""),
                                 movie("libx264", sound + "-movflags +faststart"),
                                 movie("libx265", sound + "-ac 1 -use_editlist 0")};
  for (const Bytes& file : files) {
    add("remux_fuzzer", file);
    add("inspect_fuzzer", file);
    add("sync_fuzzer", joined({Bytes{1}, file}));
    if (&file - files.data() >= 2) {  // those with sound
      add("audio_fuzzer", file);
      const Bytes size = values({static_cast<uint32_t>(file.size())});
      const Bytes two = joined({Bytes(size.begin() + 1, size.end()), file, files[2]});
      add("replacer_fuzzer", two);
      add("presentation_fuzzer", joined({Bytes{2}, two}));
    }
    const BoxEditor boxes(file);
    add("box_fuzzer", joined({Bytes{4}, boxes.get("moov")}));
    const Bytes table = boxes.get("moov/trak/mdia/minf/stbl");
    add("sample_table_fuzzer", ByteView(table).subspan(8));
    for (const char* box : {"moov/mvhd", "moov/trak/mdia/mdhd", "moov/trak/mdia/minf/stbl/stts"}) {
      add("avsync_fuzzer", joined({Bytes(52, 3), boxes.get(box)}));
    }
  }
}

void fragments() {
  const std::string sound = "-f lavfi -i sine=r=48000 -c:a aac -b:a 16k ";
  for (const char* flags :
       {"frag_keyframe", "frag_keyframe+empty_moov+default_base_moof", "frag_every_frame+delay_moov"}) {
    Bytes file = movie("libx264", sound + "-movflags " + flags);
    add("fragments_fuzzer", file);
    add("kind_fuzzer", file);
    add("inspect_fuzzer", file);
    file.resize(file.size() * 3 / 4);
    add("fragments_fuzzer", file);
  }
}

/// What a lost index is rebuilt from: pictures behind the configuration of their track, and sound without a table.
void media() {
  const std::string sound = "-f lavfi -i sine=r=48000 -c:a aac -b:a 16k ";
  for (const bool isHEVC : {false, true}) {
    const BoxEditor boxes(movie(isHEVC ? "libx265" : "libx264", sound));
    const Bytes config =
        boxes.get(isHEVC ? "moov/trak/mdia/minf/stbl/stsd/hev1/hvcC" : "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
    Bytes seed{static_cast<uint8_t>(isHEVC), 0, static_cast<uint8_t>(config.size() - 8)};
    seed.insert(seed.end(), config.begin() + 8, config.end());
    // The lengths of these units fit two bytes.
    const Bytes mdat = boxes.get("mdat");
    for (size_t at = 8; at + 4 < mdat.size() && mdat[at] == 0 && mdat[at + 1] == 0;) {
      const size_t end = std::min(at + 4 + (size_t{mdat[at + 2]} << 8 | mdat[at + 3]), mdat.size());
      seed.insert(seed.end(), mdat.begin() + static_cast<ptrdiff_t>(at + 2),
                  mdat.begin() + static_cast<ptrdiff_t>(end));
      at = end;
    }
    add("picture_fuzzer", seed);
  }
  const Path stream = madeByFFmpeg(words("-f lavfi -i sine=r=48000:d=0.2 -c:a aac -b:a 16k"), ".m4a");
  PosixFileManager files(stream.parent_path());
  const Bytes packets = BoxEditor(readFile(files, stream)).get("mdat");
  add("aac_block_fuzzer", joined({Bytes{6}, Bytes(packets.begin() + 8, packets.end())}));
}

void parameterSets() {
  const Bytes hevc = HEVCSPS().bytes(), avc = AVCSPS().bytes();
  for (const Bytes& unit : {hevc, avc}) add("parameter_set_fuzzer", joined({Bytes{128}, unit, unit}));
  add("parameter_set_fuzzer", joined({Bytes{128}, sampleOf({hevcVPS(0, 1), hevc, hevcPPS(0, 1)})}));
  add("parameter_set_fuzzer", joined({Bytes{128}, sampleOf({avc, avc}, 2)}));
}

void documents() {
  ProcessingState state;
  state.filename = "clip.mp4";
  state.tempFiles = {state.fileURL = "/home/Documents/a.m4a"};
  state.stage = ProcessingStage::remuxed;
  add("document_fuzzer", encodeProcessingStates({{7, state}}));
  add("document_fuzzer", encodeDownloadTasks({{7, {"http://127.0.0.1/a%20b.mp4", "Trips", "a.mp4"}, "x"}}));
  add("document_fuzzer",
      bytesOf(NotedDownload{.id = 7, .request = {.url = "http://127.0.0.1/a.mp4", .skipVideoFix = true}}.text()));
  add("document_fuzzer", bytesOf("http://127.0.0.1/a%20b.mp4?c"));
  add("bridge_fuzzer", bytesOf(R"(0{"url":"http://127.0.0.1/a.mp4","album":"Trips","filename":"a.mp4"}
1{"id":1800000000}
2{"limit":2,"more":[1.5,null,{"a":true}]})"));
}

/// What users, servers and earlier processes write; the digit ahead of each chooses its parser.
void texts() {
  const char* const seeds[] = {
      R"(0{"inode":7,"size":100,"files":{"file:///home/Documents/movie.mp4":[[0,0,90],[1,0,50],[2,0,7]]}})",
      R"(1{"inode":1,"size":100,"files":{"file:///home/Documents/movie.mp4":[[0,0,90],[1,0,50],[2,0,7]]}})",
      "2# mine\nhttp://127.0.0.1/a b.mp4\tTrips\tclip.mp4\r\n",
      "3# Mine\n.example.org\tTRUE\t/\tFALSE\t0\tname\tvalue\n#HttpOnly_a.org\tFALSE\t/\tTRUE\t2000000000\ta\tb\n",
      R"(4{"headers":["A: b"],"cookies":"","referer":"x","bytesPerSecond":5,"retries":2,"state":"failed","id":7})",
      "5attachment; filename*=UTF-8''a%20b.mp4; filename=\"c.mp4\"",
      "5bytes 5-9/10",
      "51.5M",
      "52024-05-01T12:30:00Z",
      "6http://user:word@127.0.0.1:8080/a%20b.mp4?c=d#e"};
  for (const std::string_view seed : seeds) add("text_fuzzer", bytesOf(seed));
}

}  // namespace
}  // namespace tarn::test

int main(int count, char** arguments) {
  if (count != 2) return 2;
  tarn::test::place = arguments[1];
  tarn::test::movies();
  tarn::test::fragments();
  tarn::test::media();
  tarn::test::parameterSets();
  tarn::test::documents();
  tarn::test::texts();
  return 0;
}
