// sampler-sim compare: the analyses of finished runs side by side, on the terminal and as a page.
#include "compare_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "parse_options.h"
#include "sim/analysis/compare.h"

namespace sim::cli {

namespace {

namespace fs = std::filesystem;

// Writes `text` to `path` through a file beside it renamed into place, so that a reader never
// sees half a page and an earlier page stays whole when writing fails.
bool write_page(const std::string& path, const std::string& text, std::string& error) {
  std::error_code ec;
  // The error code overload keeps a missing path from throwing: it simply counts as not a folder,
  // and the page is created.
  if (fs::is_directory(path, ec)) {
    error = "is a folder; give a file name, such as compare.html";
    return false;
  }
  const std::string tmp = path + ".partial";
  // A partial file left from an earlier attempt is truncated and reused. O_NOFOLLOW makes the open
  // fail if a symbolic link stands at that name, so the page is not written through it to some
  // other file.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal that arrives before anything is written is no failure; the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is taken before close and unlink, since either may change errno.
      error = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    // write may accept fewer bytes than asked, so the loop goes on from the first unwritten byte.
    done += static_cast<size_t>(n);
  }
  // A failed close can report a late write error, so it stops the rename and the earlier page
  // stays in place.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int compare_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{
      "Compares finished runs side by side: samples per storm, missed windows, bottle fill "
      "and spill, halts, telemetry delivered.",
      "sampler-sim compare"};
  std::vector<std::string> dirs;
  std::string page = "compare.html";
  app.add_option("runs", dirs, "output folders of the runs (--out of each), two or more")
      ->required()
      ->expected(2, -1);
  app.add_option("--out", page, "the page to write (default compare.html)");
  if (const auto exit = parse_options(app, argc, argv, out, err, "sampler-sim compare")) {
    return *exit;
  }
  // The runs keep the order of the command line. The first folder that cannot be loaded ends the
  // command, before anything is printed on `out` or written.
  std::vector<analysis::RunForComparison> runs;
  for (const std::string& dir : dirs) {
    std::string why;
    std::optional<analysis::RunForComparison> run = analysis::load_run(dir, why);
    if (!run) {
      err << "sampler-sim compare: " << dir << ": " << why << '\n';
      return kExitUsage;
    }
    runs.push_back(std::move(*run));
  }
  const analysis::Comparison c = analysis::compare(runs);
  // The text goes out before the page is written, so the comparison is still shown when --out
  // fails.
  out << analysis::compare_text(c);
  std::string why;
  if (!write_page(page, analysis::compare_html(c), why)) {
    err << "sampler-sim compare: --out " << page << ": " << why << '\n';
    return kExitUsage;
  }
  out << "page: " << page << " (open it in a browser)\n" << std::flush;
  return kExitOk;
}

}  // namespace sim::cli
