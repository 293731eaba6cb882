#include "business/image_upload.h"

#include "base/log_body.h"
#include "base/records.h"
#include "business/multipart_form.h"
#include "business/temp_image.h"

namespace zavivede::business {
namespace {

struct Imagem {
  std::string Checksum;
  int64_t Id = 0;
};

inline auto recordFields(std::type_identity<Imagem>) {
  return std::tuple{field("checksum", &Imagem::Checksum), field("id", &Imagem::Id)};
}

Result<Imagem> readImagem(std::string_view body) {
  Imagem image;
  if (auto read = decodeStrict(body, image, json_tree::Extent::WholeText); !read) return std::unexpected(read.error());
  return image;
}

// The form with the picture as its one part, named by the temporary file
// it went through.
Result<MultipartForm> buildForm(const Environment& env, std::string_view bytes) {
  auto form = MultipartForm::create();
  if (!form) return std::unexpected(form.error().prefixed("Erro ao criar o formulário: "));
  auto file = createTempImage(temporaryFolder(env));
  if (!file) return std::unexpected(file.error().prefixed("Erro ao criar o arquivo temporário: "));
  if (auto written = file->write(bytes); !written) {
    return std::unexpected(written.error().prefixed("Erro ao escrever o conteúdo no arquivo temporário: "));
  }
  form->reserve(bytes.size() + file->path().size() + 512);
  form->startFilePart("file", file->path());
  if (auto copied = file->readAll([&](std::string_view piece) { form->append(piece); }); !copied) {
    return std::unexpected(copied.error().prefixed("Erro ao copiar o arquivo para a o formulário: "));
  }
  form->close();
  return form;
}

}  // namespace

Result<std::string> sendImageToSystem(BusinessSystem& system, std::string_view apiToken, std::string imageBytes) {
  auto form = buildForm(system.environment(), imageBytes);
  if (!form) return std::unexpected(form.error());
  imageBytes.clear();
  imageBytes.shrink_to_fit();

  std::string contentType = form->contentType();
  auto reply = system.uploadFile(apiToken, std::move(contentType), form->take());
  // A file store out of reach fails this registration only; the agent goes
  // on serving.
  if (!reply) return fail("erro ao fazer request " + reply.error().message);
  if (reply->status != 201) return fail(std::to_string(reply->status) + " - " + boundedText(reply->body));
  auto image = readImagem(reply->body);
  if (!image) return std::unexpected(image.error().prefixed("Erro ao decodar Json "));
  system.scope().line("Image created with id " + std::to_string(image->Id));
  return std::to_string(image->Id);
}

}  // namespace zavivede::business
