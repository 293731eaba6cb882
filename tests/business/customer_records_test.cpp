#include "business/customer_records.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "business/unit_lookup.h"

namespace {

using namespace zavivede;
using namespace zavivede::business;

TEST(CustomerRecord, ReadsKeysExactlyOrInAnyCaseAndOnlyTheFirstValue) {
  auto payload = readPayload(R"({"CODIGO":"A1","Descricao":"Loja","status":2,"email":null,"unknown":{"x":[1]},)"
                             R"("parceirodata":{"CpfCnpj":"123","numero":10},"produtoVendaOnline":[3,null,4]}
                             {"codigo":"ignored"} trailing text)");
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(payload->Codigo, "A1");
  EXPECT_EQ(payload->Descricao, "Loja");
  EXPECT_EQ(payload->Status, 2);
  EXPECT_EQ(payload->Email, "");
  EXPECT_EQ(payload->ParceiroData.CpfCnpj, "123");
  EXPECT_EQ(payload->ParceiroData.Numero, 10);
  EXPECT_EQ(payload->ProdutoVendaOnline, (std::vector<int64_t>{3, 0, 4}));
  auto nothing = readPayload("null");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->Codigo, "");
}

TEST(CustomerRecord, AValueOfTheWrongTypeIsAnError) {
  for (std::string body : {
           R"({"status":"1"})",
           R"({"numero":1.5})",
           R"({"descricao":{}})",
           R"({"imagem":123})",
           R"({"tipoDeNegociacaoVendaOnline":[1,"2"]})",
           R"({"parceiroData":"x"})",
           R"({"contratoData":{"faTipoMovimentacao":true}})",
           R"({"status":9223372036854775808})",
           R"([])",
           R"("text")",
           "",
           "{\"codigo\":",
       }) {
    auto payload = readPayload(body);
    ASSERT_FALSE(payload) << body;
    EXPECT_TRUE(payload.error().message.starts_with("json: ")) << payload.error().message;
  }
  EXPECT_EQ(readPayload(R"({"status":"1"})").error().message,
            R"(json: cannot unmarshal string into field "status" of type int64)");
}

TEST(CustomerRecord, ABodyGivenUpReadsTheSameAndIsLetGo) {
  // Long strings, where the reading takes care not to hold them twice over,
  // in every place a record's text can have them.
  std::string picture(300'000, 'Q');
  picture[7] = '+';
  picture[299'998] = '/';
  const std::string other(70'000, 'x');
  const std::string q = "\"" + picture + "\"";
  for (std::string text : {
           R"({"codigo":"A1","imagem":)" + q + R"(} trailing)",
           R"({"codigo":"A1","imagem":)" + q + R"(,"descricao":")" + other + R"("})",
           R"({"imagem":"short","IMAGEM" : )" + q + R"(,"imagem":")" + other + R"(","codigo":"B"})",
           R"({"parceiroData":{"nome":)" + q + R"(,"email":"e"},"contratoData":[)" + q + R"(],"codigo":"C"})",
           R"({)" + q + R"(:"key","codigo":)" + q + R"(})",
           R"({"imagem":"\u0041)" + picture + R"(","codigo":"D"})",
           R"({"imagem":"é)" + picture + R"(","codigo":"E"})",
           R"({"status":)" + q + R"(,"imagem":)" + q + "}",
           R"({"produtoVendaOnline":[1,)" + q + R"(]})",
           R"({"imagem":)" + q + R"( "codigo":"F"})",
           R"({"imagem":)" + q + R"(,"codigo":)",
           R"({"imagem":)" + q + R"(})" + q + R"(:)" + q,
           "[" + q + "]",
           q,
           std::string(R"({"CODIGO":"A1","status":2,"parceiroData":{"nome":"Ana"}})"),
           std::string(R"({"status":"1"})"), std::string("codigo=A"), std::string()}) {
    SCOPED_TRACE(text.substr(0, 60) + " ... " + text.substr(text.size() - std::min<size_t>(text.size(), 40)));
    auto kept = readPayload(text);
    std::string body = text;
    auto released = readPayloadReleasing(std::move(body));
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(body.capacity(), std::string().capacity());
    ASSERT_EQ(kept.has_value(), released.has_value());
    if (kept) {
      EXPECT_TRUE(toJson(*released) == toJson(*kept));
    } else {
      EXPECT_EQ(released.error().message.substr(0, 300), kept.error().message.substr(0, 300));
      EXPECT_TRUE(released.error().message == kept.error().message);
    }
  }
}

TEST(CustomerRecord, IsWrittenWithEmptyFieldsLeftOutButBothNestedRecords) {
  PayloadSendCostumer minimal;
  minimal.Codigo = "A1";
  EXPECT_EQ(toJson(ActionPayload{1, minimal}),
            R"({"type":1,"fields":{"codigo":"A1","parceiroData":{},"contratoData":{}}})");

  auto full = readPayload(R"({"descricao":"D","status":1,"telefone":"t","celular":"c","email":"e","codigo":"K",)"
                          R"("cep":"p","endereco":"<e&>","numero":5,"complemento":"x","bairro":"b","cidade":"ci",)"
                          R"("estado":"SP","tabelaDePrecoVendaOnline":11,"tabelaDePreco":12,)"
                          R"("tabelaDePrecoSecundariaComissao":13,"tabelaDePrecoSecundariaCusto":14,)"
                          R"("tipoMovimentacaoVendaOnline":15,"tipoDeNegociacaoVendaOnline":[1,2],)"
                          R"("produtoVendaOnline":[],"imagem":"77",)"
                          R"("parceiroData":{"inscricaoMunicipal":"im","cpfCnpj":"1","nome":"n","codigo":"pc",)"
                          R"("razaoSocial":"r","email":"pe","telefone":"pt","celular":"pcel","telefoneComercial":"tc",)"
                          R"("cep":"pcep","endereco":"pend","numero":0,"complemento":"pcom","bairro":"pb",)"
                          R"("cidade":"pci","estado":"pes","codigoIbge":"ibge","inscricaoEstadual":"ie"},)"
                          R"("contratoData":{"faStatus":"s","fechamentoAutomatico":"f","faDiaMes":"1",)"
                          R"("faDiaSemana":"","faTipoDeNegociacao":2,"faTipoMovimentacao":3}})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(toJson(ActionPayload{1, *full}),
            R"({"type":1,"fields":{"descricao":"D","status":1,"telefone":"t","celular":"c","email":"e",)"
            R"("codigo":"K","cep":"p","endereco":"\u003ce\u0026\u003e","numero":5,"complemento":"x",)"
            R"("bairro":"b","cidade":"ci","estado":"SP","tabelaDePrecoVendaOnline":11,"tabelaDePreco":12,)"
            R"("tabelaDePrecoSecundariaComissao":13,"tabelaDePrecoSecundariaCusto":14,)"
            R"("tipoMovimentacaoVendaOnline":15,"tipoDeNegociacaoVendaOnline":[1,2],)"
            R"("parceiroData":{"cpfCnpj":"1","nome":"n","codigo":"pc","razaoSocial":"r","email":"pe",)"
            R"("telefone":"pt","celular":"pcel","telefoneComercial":"tc","cep":"pcep","endereco":"pend",)"
            R"("complemento":"pcom","bairro":"pb","cidade":"pci","estado":"pes","codigoIbge":"ibge",)"
            R"("inscricaoEstadual":"ie","inscricaoMunicipal":"im"},)"
            R"("contratoData":{"fechamentoAutomatico":"f","faDiaMes":"1","faTipoDeNegociacao":2,)"
            R"("faTipoMovimentacao":3,"faStatus":"s"},"imagem":"77"}})");
}

TEST(UnitLookup, QueryCarriesTheCodeAsReceived) {
  EXPECT_EQ(unitLookupQuery("A B"),
            "filter%5B0%5D%5Bfield%5D=codigo&filter%5B0%5D%5Btype%5D=eq&filter%5B0%5D%5Bvalue%5D=A+B");
  EXPECT_EQ(unitLookupQuery(" x&y=1 "),
            "filter%5B0%5D%5Bfield%5D=codigo&filter%5B0%5D%5Btype%5D=eq&filter%5B0%5D%5Bvalue%5D=+x%26y%3D1+");
}

TEST(UnitLookup, CountsTheUnits) {
  struct Case {
    std::string body;
    std::optional<int64_t> count;
  } cases[] = {
      {R"({"total_items":2,"page":1})", 2},
      {R"({"TOTAL_ITEMS":1})", 1},
      {R"({"page":1})", 0},
      {"null", 0},
      {R"({"total_items":"1"})", std::nullopt},
      {R"({"total_items":1.0})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"({"total_items":1} x)", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto count = readUnitCount(c.body);
    if (c.count) {
      ASSERT_TRUE(count) << c.body << ": " << count.error().message;
      EXPECT_EQ(*count, *c.count) << c.body;
    } else {
      ASSERT_FALSE(count) << c.body;
      EXPECT_TRUE(count.error().message.starts_with("erro ao decodar Json json: ")) << count.error().message;
    }
  }
}

TEST(UnitLookup, FindsTheStoredChecksumOfTheFirstUnit) {
  struct Case {
    std::string body;
    std::optional<std::optional<std::string>> stored;  // unset: an error
    std::string error = {};
  } cases[] = {
      {R"({"_embedded":{"unidade":[{"_embedded":{"imagem":{"id":4,"checksum":"ab"}}},{"_embedded":{}}]}})",
       std::optional<std::string>("ab")},
      {R"({"_embedded":{"unidade":[{"_EMBEDDED":{"imagem":{"ID":4,"Checksum":"cd"}}}]}})",
       std::optional<std::string>("cd")},
      // The first unit has no image record, or one that cannot be read.
      {R"({"_embedded":{"unidade":[{"codigo":"A"}]}})", std::optional<std::string>("")},
      {R"({"_embedded":{"unidade":[{"_embedded":{"Imagem":{"checksum":"ab"}}}]}})", std::optional<std::string>("")},
      {R"({"_embedded":{"unidade":[{"_embedded":{"imagem":{"id":"4","checksum":"ab"}}}]}})",
       std::optional<std::string>("")},
      {R"({"_embedded":{"unidade":[{"_embedded":{"imagem":[]}}]}})", std::optional<std::string>("")},
      // No unit listed.
      {R"({"_embedded":{"unidade":[]}})", std::optional<std::optional<std::string>>(std::in_place, std::nullopt)},
      {R"({"_embedded":{"unidade":null}})", std::optional<std::optional<std::string>>(std::in_place, std::nullopt)},
      {R"({"total_items":1})", std::nullopt, "json: unexpected end of JSON input"},
      {R"({"_Embedded":{"unidade":[]}})", std::nullopt, "json: unexpected end of JSON input"},
      {R"({"_embedded":null})", std::nullopt, "json: unexpected end of JSON input"},
      {R"({"_embedded":{"unidades":[]}})", std::nullopt, "json: unexpected end of JSON input"},
      {R"({"_embedded":"x"})", std::nullopt, "json: cannot unmarshal string into value of type object"},
      {R"({"_embedded":{"unidade":{}}})", std::nullopt, "json: cannot unmarshal object into value of type array"},
      {R"({"_embedded":{"unidade":[{},3]}})", std::nullopt, "json: cannot unmarshal number into value of type Unidade"},
      {"[]", std::nullopt, "Erro ao decodificar JSON"},
      {"not json", std::nullopt, "Erro ao decodificar JSON"},
  };
  for (const auto& c : cases) {
    auto stored = storedChecksum(c.body);
    if (c.stored) {
      ASSERT_TRUE(stored) << c.body << ": " << stored.error().message;
      EXPECT_EQ(*stored, *c.stored) << c.body;
    } else {
      ASSERT_FALSE(stored) << c.body;
      EXPECT_EQ(stored.error().message, c.error) << c.body;
    }
  }
}

}  // namespace
