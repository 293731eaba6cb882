#include "issuance/authority_answers.h"

#include <fmt/format.h>

#include "base/log_body.h"
#include "issuance/reply_json.h"

namespace zavivede::issuance {
namespace {

// A refusal of the service: "<codigo> - <mensagem>", e.g.
// "403 - Usuário e/ou Senha incorretos.[2]". Both come from the reply and
// are bounded as any remote text the page or the log is shown.
Error refusal(const JsonValue& erro) {
  const JsonValue* text = member(erro, "mensagem");
  std::string message = text && text->kind == JsonKind::String ? text->text : (text ? jsonText(*text) : "");
  return Error(boundedText(showValue(member(erro, "codigo"))) + " - " + boundedText(message), ErrorKind::refused);
}

// The reply itself, for an answer of the wrong shape.
std::string unexpectedResponse(std::string_view body) { return "Unexpected response: " + boundedText(body); }

const JsonValue* objectMember(const JsonValue& object, std::string_view name) {
  const JsonValue* value = member(object, name);
  return value && value->kind == JsonKind::Object ? value : nullptr;
}

}  // namespace

Result<std::string> readServerList(std::string_view body, const std::function<size_t()>& draw) {
  JsonValue answer = parseReplyObject(body);
  const std::string* state = textMember(answer, "status");
  if (!state || *state != "success") return fail(ErrorKind::input, "Falha ao consultar A.R.");
  const JsonValue* data = member(answer, "data");
  if (!data || data->kind != JsonKind::Object) {
    return fail(ErrorKind::input, "Falha ao consultar A.R.: \"data\" não é um objeto");
  }
  const JsonValue* urls = member(*data, "urls");
  if (!urls || urls->kind != JsonKind::Array) {
    return fail(ErrorKind::input, "Falha ao consultar A.R.: \"urls\" não é uma lista");
  }
  const size_t index = draw();
  if (index >= urls->items.size()) {
    return fail(ErrorKind::input,
                fmt::format("Falha ao consultar A.R.: a lista tem {} URL(s) e foi sorteada a posição {}",
                            urls->items.size(), index));
  }
  const JsonValue& chosen = urls->items[index];
  if (chosen.kind != JsonKind::String) {
    return fail(ErrorKind::input, "Falha ao consultar A.R.: a URL sorteada não é um texto");
  }
  return chosen.text;
}

Result<std::string> readSessionAnswer(std::string_view body) {
  JsonValue answer = parseReplyObject(body);
  const JsonValue* received = member(answer, "nonce2");
  if (!received) return fail(ErrorKind::input, "Nonce2 not found");
  if (received->kind != JsonKind::String) return fail(ErrorKind::input, "Nonce2 is not a text");
  return received->text;
}

Result<ValidationAnswer> readValidationAnswer(std::string_view body) {
  JsonValue answer = parseReplyObject(body);
  const JsonValue* mensagem = objectMember(answer, "mensagem");
  if (!mensagem) return fail(ErrorKind::input, unexpectedResponse(body));
  if (const JsonValue* erro = objectMember(*mensagem, "erro")) return std::unexpected(refusal(*erro));

  const JsonValue* emissao = objectMember(*mensagem, "emissao");
  const JsonValue* certificado = objectMember(*mensagem, "certificado");
  const std::string* state = emissao ? textMember(*emissao, "status") : nullptr;
  if (!emissao || !certificado || !state) return fail(ErrorKind::input, unexpectedResponse(body));
  ValidationAnswer read;
  read.status = *state;
  const JsonValue* hash = member(*emissao, "digitalterm_hash");
  if (hash && hash->kind != JsonKind::Null) {
    if (hash->kind != JsonKind::String) return fail(ErrorKind::input, unexpectedResponse(body));
    read.termHash = hash->text;
  }
  read.shownObs = showValue(member(*emissao, "obs"));
  read.shownTermHash = showValue(hash);
  const JsonValue* midia = member(*certificado, "midia");
  read.midiaA1 = !midia || midia->kind == JsonKind::Null || (midia->kind == JsonKind::String && midia->text == "A1");
  return read;
}

Result<void> readSubmissionAnswer(std::string_view body) {
  JsonValue answer = parseReplyObject(body);
  const JsonValue* mensagem = objectMember(answer, "mensagem");
  if (!mensagem) return fail(ErrorKind::input, "Falha ao submeter CSR");
  if (const JsonValue* erro = objectMember(*mensagem, "erro")) return std::unexpected(refusal(*erro));
  return {};
}

Result<std::string> readRetrievalAnswer(std::string_view body) {
  JsonValue answer = parseReplyObject(body);
  const JsonValue* mensagem = member(answer, "mensagem");
  const std::string* state = mensagem ? textMember(*mensagem, "status") : nullptr;
  if (!state || *state != "sucesso") return fail(ErrorKind::input, "Falha ao recuperar Certificado");
  const std::string* data = textMember(*mensagem, "data");
  if (!data) return fail(ErrorKind::input, "Falha ao recuperar Certificado: \"data\" não é um texto");
  return *data;
}

}  // namespace zavivede::issuance
