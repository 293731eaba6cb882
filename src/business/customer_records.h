#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/records.h"

// The customer record the web application registers, as it travels from the
// browser to the business system's createCostumer action. The agent reads
// only "codigo" and "imagem"; every other field passes through unchanged.
namespace zavivede::business {

struct ParceiroData {
  std::string CpfCnpj;
  std::string Nome;
  std::string Codigo;
  std::string RazaoSocial;
  std::string Email;
  std::string Telefone;
  std::string Celular;
  std::string TelefoneComercial;
  std::string Cep;
  std::string Endereco;
  int64_t Numero = 0;
  std::string Complemento;
  std::string Bairro;
  std::string Cidade;
  std::string Estado;
  std::string CodigoIbge;
  std::string InscricaoEstadual;
  std::string InscricaoMunicipal;
};

struct ContratoData {
  std::string FechamentoAutomatico;
  std::string FaDiaMes;
  std::string FaDiaSemana;
  int64_t FaTipoDeNegociacao = 0;
  int64_t FaTipoMovimentacao = 0;
  std::string FaStatus;
};

struct PayloadSendCostumer {
  std::string Descricao;
  int64_t Status = 0;
  std::string Telefone;
  std::string Celular;
  std::string Email;
  std::string Codigo;
  std::string Cep;
  std::string Endereco;
  int64_t Numero = 0;
  std::string Complemento;
  std::string Bairro;
  std::string Cidade;
  std::string Estado;
  int64_t TabelaDePrecoVendaOnline = 0;
  int64_t TabelaDePreco = 0;
  int64_t TabelaDePrecoSecundariaComissao = 0;
  int64_t TabelaDePrecoSecundariaCusto = 0;
  int64_t TipoMovimentacaoVendaOnline = 0;
  std::vector<int64_t> TipoDeNegociacaoVendaOnline;
  std::vector<int64_t> ProdutoVendaOnline;
  business::ParceiroData ParceiroData;  // NOLINT: the record's own name for it
  business::ContratoData ContratoData;  // NOLINT: the record's own name for it
  // From the browser: the picture's bytes in standard Base64. To the business
  // system: the id of the uploaded picture as decimal text, or left out.
  std::string Imagem;
};

// The body of the createCostumer call.
struct ActionPayload {
  int64_t Type = 1;
  PayloadSendCostumer Fields;
};

// Written with every empty text, 0 and empty list left out; the two nested
// records are always written, as {} when all of theirs are.
inline auto recordFields(std::type_identity<ParceiroData>) {
  using P = ParceiroData;
  return std::tuple{field("cpfCnpj", &P::CpfCnpj).omitEmpty(),
                    field("nome", &P::Nome).omitEmpty(),
                    field("codigo", &P::Codigo).omitEmpty(),
                    field("razaoSocial", &P::RazaoSocial).omitEmpty(),
                    field("email", &P::Email).omitEmpty(),
                    field("telefone", &P::Telefone).omitEmpty(),
                    field("celular", &P::Celular).omitEmpty(),
                    field("telefoneComercial", &P::TelefoneComercial).omitEmpty(),
                    field("cep", &P::Cep).omitEmpty(),
                    field("endereco", &P::Endereco).omitEmpty(),
                    field("numero", &P::Numero).omitEmpty(),
                    field("complemento", &P::Complemento).omitEmpty(),
                    field("bairro", &P::Bairro).omitEmpty(),
                    field("cidade", &P::Cidade).omitEmpty(),
                    field("estado", &P::Estado).omitEmpty(),
                    field("codigoIbge", &P::CodigoIbge).omitEmpty(),
                    field("inscricaoEstadual", &P::InscricaoEstadual).omitEmpty(),
                    field("inscricaoMunicipal", &P::InscricaoMunicipal).omitEmpty()};
}

inline auto recordFields(std::type_identity<ContratoData>) {
  using C = ContratoData;
  return std::tuple{field("fechamentoAutomatico", &C::FechamentoAutomatico).omitEmpty(),
                    field("faDiaMes", &C::FaDiaMes).omitEmpty(),
                    field("faDiaSemana", &C::FaDiaSemana).omitEmpty(),
                    field("faTipoDeNegociacao", &C::FaTipoDeNegociacao).omitEmpty(),
                    field("faTipoMovimentacao", &C::FaTipoMovimentacao).omitEmpty(),
                    field("faStatus", &C::FaStatus).omitEmpty()};
}

inline auto recordFields(std::type_identity<PayloadSendCostumer>) {
  using P = PayloadSendCostumer;
  return std::tuple{field("descricao", &P::Descricao).omitEmpty(),
                    field("status", &P::Status).omitEmpty(),
                    field("telefone", &P::Telefone).omitEmpty(),
                    field("celular", &P::Celular).omitEmpty(),
                    field("email", &P::Email).omitEmpty(),
                    field("codigo", &P::Codigo).omitEmpty(),
                    field("cep", &P::Cep).omitEmpty(),
                    field("endereco", &P::Endereco).omitEmpty(),
                    field("numero", &P::Numero).omitEmpty(),
                    field("complemento", &P::Complemento).omitEmpty(),
                    field("bairro", &P::Bairro).omitEmpty(),
                    field("cidade", &P::Cidade).omitEmpty(),
                    field("estado", &P::Estado).omitEmpty(),
                    field("tabelaDePrecoVendaOnline", &P::TabelaDePrecoVendaOnline).omitEmpty(),
                    field("tabelaDePreco", &P::TabelaDePreco).omitEmpty(),
                    field("tabelaDePrecoSecundariaComissao", &P::TabelaDePrecoSecundariaComissao).omitEmpty(),
                    field("tabelaDePrecoSecundariaCusto", &P::TabelaDePrecoSecundariaCusto).omitEmpty(),
                    field("tipoMovimentacaoVendaOnline", &P::TipoMovimentacaoVendaOnline).omitEmpty(),
                    field("tipoDeNegociacaoVendaOnline", &P::TipoDeNegociacaoVendaOnline).omitEmpty(),
                    field("produtoVendaOnline", &P::ProdutoVendaOnline).omitEmpty(),
                    field("parceiroData", &P::ParceiroData),
                    field("contratoData", &P::ContratoData),
                    field("imagem", &P::Imagem).omitEmpty()};
}

inline auto recordFields(std::type_identity<ActionPayload>) {
  return std::tuple{field("type", &ActionPayload::Type), field("fields", &ActionPayload::Fields)};
}

// Reads the browser's record: keys exactly or in any letter case, unknown
// keys ignored, null leaves a field empty, a value of the wrong JSON type is
// an error; only the first JSON value of the body is read.
Result<PayloadSendCostumer> readPayload(std::string_view body);
// The same, for a body the caller gives up: it is let go once parsed, so
// that a record with a large picture is not held three times over.
Result<PayloadSendCostumer> readPayloadReleasing(std::string&& body);

}  // namespace zavivede::business
