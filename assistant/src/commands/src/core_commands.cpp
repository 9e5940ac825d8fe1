// Commands about boards on USB, flashing, the saved progress, links and diagnostics.
#include "base/opener.h"
#include "rudix/device/board.h"
#include "rudix/diag/diag.h"
#include "rudix/links/links.h"
#include "rudix/state/progress.h"
#include "src/table.h"
#include "src/watchers.h"

namespace rudix::commands {

using error::ErrorKind;
using error::fail;

namespace {

// Marks a command whose body the dispatcher runs directly on the calling thread.
template <typename F>
Command inline_command(F decode) {
  return Command{Where::Inline, std::move(decode)};
}
// Marks a command whose body runs on the pool. The dispatcher still waits for its reply, so work
// that must outlast the reply is spawned separately, as flash_start does.
template <typename F>
Command blocking(F decode) {
  return Command{Where::Blocking, std::move(decode)};
}

// The parameter type turns a plain function such as devices_list into a Body, which the decoding
// lambda can then return as its result.
Body no_args(Body body) {
  return body;
}

device::Link to_device(state::Link link) {
  return link == state::Link::Usb ? device::Link::Usb : device::Link::Ble;
}

error::Result<Json> devices_list(const Ctx& ctx) {
  BoardList boards = ctx.backend->flash->watcher().list();
  // The watcher is seeded with this same listing before the error check, so a failed listing
  // starts it as well. The page then hears only of what differs from this reply, including a
  // recovery from the failure.
  start_port_watcher(ctx, boards);
  if (!boards.ok()) return boards.error();
  return boards_json(*boards);
}

Json progress_event(const std::string& job, flash::Stage stage, int percent) {
  return Json{
      {"jobId", job}, {"stage", std::string(flash::stage_name(stage))}, {"percent", percent}};
}

// The flash job after its slot is reserved: read the image, flash, release, log, report.
void run_flash_job(std::shared_ptr<Backend> b, std::shared_ptr<Shell> shell, std::string job,
                   manifest::Firmware firmware, std::optional<device::Link> link) {
  error::Status outcome;
  // A failed read becomes the outcome instead of an early return, because the slot must still be
  // released and the page must still get its final event.
  auto image = manifest::read_verified(firmware, b->resources.folder);
  if (!image.ok()) {
    outcome = image.error();
  } else {
    // image stays in scope until after the flash call, so this pointer remains valid throughout
    // it.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(image->data());
    outcome =
        b->flash->run_with_hid(job, flash::Image(bytes, image->size()), firmware.sha256, link,
                               [&](flash::Stage stage, int percent) {
                                 shell->emit(kFlashProgress, progress_event(job, stage, percent));
                               });
  }
  // Released before the final event goes out, so a page that starts another flash on hearing it
  // does not find the slot still held by this job.
  b->flash->release(job);
  // The log line is diagnostics only: a failure to write it must not hide the outcome.
  (void)b->state->log(state::LogEvent::FlashDone,
                      outcome.ok() ? std::nullopt : std::optional<ErrorKind>(outcome.error().kind));
  // The final event has one of two shapes: ok true with firmwareVersion, or ok false with error.
  Json done{{"jobId", job}};
  if (outcome.ok()) {
    done["ok"] = true;
    done["firmwareVersion"] = firmware.version;
  } else {
    done["ok"] = false;
    done["error"] = error::to_json_value(outcome.error());
  }
  shell->emit(kFlashDone, done);
}

// Replies with the job id once the job is queued, without waiting for the flash. Progress and the
// outcome reach the page later as events carrying the same id.
error::Result<Json> flash_start(const Ctx& ctx, const std::string& port_id,
                                const std::string& target) {
  Backend& b = *ctx.backend;
  const manifest::Firmware* firmware = nullptr;
  // The first entry for the target wins. A manifest without one is answered with ChecksumMismatch.
  for (const auto& f : b.resources.manifest.firmware) {
    if (f.target == target) {
      firmware = &f;
      break;
    }
  }
  if (!firmware) return fail(ErrorKind::ChecksumMismatch);
  std::optional<device::Link> link;
  // Only "iphone" passes a link on: a saved Usb stays Usb, and with nothing saved it becomes Ble.
  // For "android" the link stays empty.
  if (target == "iphone") link = to_device(b.state->load().link.value_or(state::Link::Ble));
  // Reserving is the last step here that returns an error, so none of those returns leaves the
  // slot held. From here on run_flash_job is responsible for releasing it.
  TRY(std::string job, b.flash->reserve(port_id));
  // The job runs after this function has returned, so it shares ownership of the back end and
  // shell and takes its own copy of the firmware entry.
  ctx.pool->spawn([backend = ctx.backend, shell = ctx.shell, job, fw = *firmware, link] {
    run_flash_job(backend, shell, job, fw, link);
  });
  return Json{{"jobId", job}};
}

error::Result<Json> board_hid_mode(const Ctx& ctx, device::Link wanted) {
  Backend& b = *ctx.backend;
  // Checked first, so a saved Android phone is refused before the CLI or the board is asked for
  // anything.
  if (b.state->load().phone == state::Phone::Android) return fail(ErrorKind::UnsupportedChip);
  // A failed lookup ends the command, but a lookup that finds no selected id is fine: hid_mode
  // then gets an empty hint.
  TRY(std::optional<std::string> hint, b.cli->selected_id());
  TRY_STATUS(b.flash->hid_mode(wanted, hint));
  return Json(nullptr);
}

}  // namespace

// Each entry works in two steps. Decoding checks the arguments and can fail with the bridge's
// error text; the Body it returns does the work later. Bodies capture decoded values by copy,
// since the decoder's locals are gone by the time they run.
void add_core_commands(Table& t) {
  t.emplace_back("devices_list",
                 blocking([](const Args&) -> base::Result<Body> { return no_args(devices_list); }));

  t.emplace_back("device_select", blocking([](const Args& a) -> base::Result<Body> {
                   TRY(std::string port, a.str("portId"));
                   TRY(bool automatic, a.opt_bool("automatic"));
                   return Body([port, automatic](const Ctx& ctx) -> error::Result<Json> {
                     auto& f = *ctx.backend->flash;
                     // An absent or null "automatic" decodes as false and so takes the plain
                     // select.
                     TRY(device::Board board, automatic ? f.auto_select(port) : f.select(port));
                     return Json(device::to_json_value(board));
                   });
                 }));

  t.emplace_back(
      "flash_start", blocking([](const Args& a) -> base::Result<Body> {
        TRY(std::string port, a.str("portId"));
        TRY(std::string target, a.str("target"));
        // Rejected while decoding, so an unknown target name is reported as a wrong argument and
        // not as the ChecksumMismatch that flash_start gives when the manifest lacks a known one.
        if (target != "iphone" && target != "android")
          return Args::wrong("target", "\"iphone\" or \"android\"");
        return Body([port, target](const Ctx& ctx) { return flash_start(ctx, port, target); });
      }));

  // Runs inline, so a cancel request does not itself need a pool thread while a flash job occupies
  // one.
  t.emplace_back("flash_cancel", inline_command([](const Args& a) -> base::Result<Body> {
                   TRY(std::string job, a.str("jobId"));
                   return Body([job](const Ctx& ctx) -> error::Result<Json> {
                     TRY_STATUS(ctx.backend->flash->cancel(job));
                     return Json(nullptr);
                   });
                 }));

  t.emplace_back(
      "board_hid_mode", blocking([](const Args& a) -> base::Result<Body> {
        TRY(std::string mode, a.str("mode"));
        auto link = device::parse_link(mode);
        if (!link) return Args::wrong("mode", "\"usb\" or \"ble\"");
        return Body([wanted = *link](const Ctx& ctx) { return board_hid_mode(ctx, wanted); });
      }));

  t.emplace_back("links_get", inline_command([](const Args&) -> base::Result<Body> {
                   // Answers from the built-in table without using the back end; refreshed links
                   // come from links_refresh.
                   return Body([](const Ctx&) -> error::Result<Json> { return links::to_json(links::builtin()); });
                 }));
  t.emplace_back("links_refresh", blocking([](const Args&) -> base::Result<Body> {
                   return Body([](const Ctx& ctx) -> error::Result<Json> {
                     const Backend& b = *ctx.backend;
                     return links::to_json(ctx.backend->links.refresh_command(b.state->home(), b.mock, links::https_fetch()));
                   });
                 }));

  t.emplace_back("progress_save", inline_command([](const Args& a) -> base::Result<Body> {
                   const nlohmann::json* p = a.get("progress");
                   // An explicit null counts as missing here, while another value that is not an
                   // object is reported as wrong.
                   if (!p) return Args::missing("progress");
                   if (!p->is_object()) return Args::wrong("progress", "an object");
                   // Parsed during decoding, so progress that cannot be read fails as an argument
                   // error and never reaches save.
                   auto progress = state::progress_from_json(*p);
                   if (!progress.ok()) return progress.error().wrap("invalid argument progress");
                   return Body([progress = *progress](const Ctx& ctx) -> error::Result<Json> {
                     TRY_STATUS(ctx.backend->state->save(progress));
                     return Json(nullptr);
                   });
                 }));
  t.emplace_back("progress_reset", inline_command([](const Args&) -> base::Result<Body> {
                   return Body([](const Ctx& ctx) -> error::Result<Json> {
                     // A reset saves a default Progress over the old one, through the same save
                     // call as progress_save.
                     TRY_STATUS(ctx.backend->state->save(state::Progress{}));
                     return Json(nullptr);
                   });
                 }));

  t.emplace_back("diag_export", blocking([](const Args&) -> base::Result<Body> {
                   return Body([](const Ctx& ctx) -> error::Result<Json> {
                     const Backend& b = *ctx.backend;
                     TRY(std::filesystem::path zip,
                         diag::export_archive(b.state->home(), b.mock, diag::this_build(std::string(kAppVersion))));
                     return Json{{"zipPath", zip.string()}};
                   });
                 }));

  t.emplace_back("open_external", inline_command([](const Args& a) -> base::Result<Body> {
                   TRY(std::string link, a.str("linkId"));
                   TRY(std::optional<std::string> expected, a.opt_str("expectedUrl"));
                   // Links are resolved only against the link tables, never taken from the
                   // page: the page may only name one and say which URL it expects.
                   return Body([link, expected](const Ctx& ctx) -> error::Result<Json> {
                     std::optional<std::string_view> want;
                     // This view points into the string captured by the body, which outlives the
                     // resolve call.
                     if (expected) want = *expected;
                     TRY(std::string url, ctx.backend->links.resolve(link, want));
                     // The mock stops only after resolving, so a link that fails to resolve gives
                     // the same error in both modes while no browser or other program is opened.
                     if (ctx.backend->mock) return Json(nullptr);
                     if (!base::openWithDesktop(url).ok()) return fail(ErrorKind::Internal);
                     return Json(nullptr);
                   });
                 }));
}

}  // namespace rudix::commands
