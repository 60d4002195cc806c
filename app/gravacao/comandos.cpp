#include "app/gravacao/comandos.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/arquivos/area_de_trabalho.h"
#include "app/comandos/sessao.h"
#include "app/gravacao/aviso.h"
#include "app/gravacao/gravador.h"
#include "app/gravacao/permissao.h"

namespace ondix::app {

namespace asio = boost::asio;
using gravacao::RecorderState;

namespace {

// A failed recording command answers {"codigo": code} and nothing else.
Outcome fail(const std::string& code) { return reject_recording(CodedError{code, std::nullopt}); }

// The microphone permission, when the program has one (a missing state changes nothing).
std::shared_ptr<gravacao::MicPermissionState> microphone(Call& c) {
  auto mic = c.inject<gravacao::MicPermissionState>("arme");
  return mic ? *mic : nullptr;
}

asio::awaitable<Outcome> start(Call c) {
  sessao::SessionId sid{};
  std::uint64_t partner = 0;
  std::string data_hora, ext;
  auto r = read_call<RecorderState>(c, "gravador", arg("sessionId", sid), arg("parceiro", partner),
                                    arg("dataHora", data_hora), arg("extensao", ext));
  if (!r) co_return r.outcome();
  gravacao::StartArgs args{sid.to_string(), partner, data_hora, ext};
  // The page asked for the microphone (or went without) before this: a track it got lives on
  // the grant, which the recording keeps until it ends.
  auto mic = microphone(c);
  if (mic) mic->take_arming();
  auto id = co_await gravacao::start_recording(**r, std::move(args));
  if (!id) {
    if (mic) mic->recording_not_started();
    co_return fail(id.error());
  }
  if (mic) mic->recording_started(*id);
  co_return Outcome::ok(*id);
}

asio::awaitable<Outcome> chunk(Call c) {
  auto r = c.inject<RecorderState>("gravador");
  if (!r) co_return r.outcome();
  auto body = c.raw_body();
  if (!body)
    co_return fail(gravacao::recording_error_code(
        gravacao::RecordingError::invalido("corpo binário esperado")));
  const auto id = gravacao::parse_recording_id((*body)->header("x-ox-gravacao"));
  const std::string& bytes = (*body)->bytes;
  auto done = co_await gravacao::write_chunk(
      **r, id, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!done) co_return fail(done.error());
  co_return Outcome::ok();
}

asio::awaitable<Outcome> finish(Call c) {
  std::uint64_t id = 0;
  auto r = read_call<RecorderState>(c, "gravador", arg("id", id));
  if (!r) co_return r.outcome();
  auto name = co_await gravacao::finish_recording_by_id(**r, id);
  // The page stopped its tracks before asking for the finish.
  if (auto mic = microphone(c)) mic->recording_ended(id);
  if (!name) co_return fail(name.error());
  co_return Outcome::ok(*name);
}

asio::awaitable<Outcome> discard(Call c) {
  std::uint64_t id = 0;
  auto r = read_call<RecorderState>(c, "gravador", arg("id", id));
  if (!r) co_return r.outcome();
  co_await gravacao::discard_recording(**r, id);
  if (auto mic = microphone(c)) mic->recording_ended(id);
  co_return Outcome::ok();
}

asio::awaitable<Outcome> show(Call c) {
  std::string nome;
  auto r = read_call<RecorderState>(c, "gravador", arg("nome", nome));
  if (!r) co_return r.outcome();
  auto path = gravacao::saved_recording(**r, nome);
  if (!path) co_return fail(path.error());
  auto ex = co_await asio::this_coro::executor;
  auto shown = show_in_folder(ex, (*r)->pool(), path->string());
  if (co_await std::move(shown)) co_return fail("io");
  co_return Outcome::ok();
}

}  // namespace

void register_gravacao(CommandRegistry& r, GravacaoDeps) {
  r.add_async("ox_gravacao_iniciar", start);
  r.add_async("ox_gravacao_bloco", chunk);
  r.add_async("ox_gravacao_finalizar", finish);
  r.add_async("ox_gravacao_descartar", discard);
  r.add_async("ox_gravacao_mostrar", show);
  r.add_sync("ox_gravacao_estado", [](Call& c) -> Outcome {
    auto notice = c.inject<gravacao::RecordingNotice>("app");
    if (!notice) return notice.outcome();
    return Outcome::ok((*notice)->active.load());
  });
  // Answers once the browsers have the grant, so the page's request that follows finds it.
  r.add_async("ox_gravacao_armar_microfone", [](Call c) -> boost::asio::awaitable<Outcome> {
    auto arme = c.inject<gravacao::MicPermissionState>("arme");
    if (!arme) co_return arme.outcome();
    // Named, not written in the co_await: g++ 12 destroys a lambda temporary of a suspending
    // statement twice, which would drop one reference to the permission state too many.
    auto arm = [mic = *arme](auto handler) {
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      mic->arm([h] {
        auto ex = boost::asio::get_associated_executor(*h);
        boost::asio::post(ex, std::move(*h));
      });
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        std::move(arm), boost::asio::use_awaitable);
    co_return Outcome::ok();
  });
}

}  // namespace ondix::app
