#include "business/image_upload.h"

#include <algorithm>
#include <cstring>

#include "base/log_body.h"
#include "base/records.h"
#include "business/image_bytes.h"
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

// The form with the picture as its one part, named by the temporary file it
// went through: the part's head and the closing boundary in memory, the
// picture's bytes read from the file as the upload asks for them.
class ImageForm {
 public:
  ImageForm(std::string contentType, std::string head, TempImage file, uint64_t fileSize, std::string tail)
      : contentType_(std::move(contentType)),
        head_(std::move(head)),
        file_(std::move(file)),
        fileSize_(fileSize),
        tail_(std::move(tail)) {}

  const std::string& contentType() const { return contentType_; }
  uint64_t length() const { return head_.size() + fileSize_ + tail_.size(); }

  // The next bytes of the form, from where the last call left off.
  Result<size_t> read(char* buffer, size_t size) {
    if (at_ < head_.size()) return copied(std::string_view(head_).substr(static_cast<size_t>(at_)), buffer, size);
    const uint64_t inFile = at_ - head_.size();
    if (inFile < fileSize_) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(size, fileSize_ - inFile));
      auto got = file_.readAt(inFile, buffer, want);
      if (!got) return std::unexpected(got.error().prefixed("Erro ao copiar o arquivo para a o formulário: "));
      // Someone else's hand on the file: what was announced cannot be sent.
      if (*got == 0) return fail("Erro ao copiar o arquivo para a o formulário: " + file_.path() + " got shorter");
      at_ += *got;
      return *got;
    }
    const uint64_t inTail = inFile - fileSize_;
    if (inTail < tail_.size()) return copied(std::string_view(tail_).substr(static_cast<size_t>(inTail)), buffer, size);
    return 0;
  }

 private:
  size_t copied(std::string_view rest, char* buffer, size_t size) {
    size_t n = std::min(rest.size(), size);
    std::memcpy(buffer, rest.data(), n);
    at_ += n;
    return n;
  }

  std::string contentType_;
  std::string head_;
  TempImage file_;
  uint64_t fileSize_;
  std::string tail_;
  uint64_t at_ = 0;
};

// Decodes the picture into its temporary file and lets the text go.
Result<ImageForm> buildForm(const Environment& env, std::string base64) {
  auto form = MultipartForm::create();
  if (!form) return std::unexpected(form.error().prefixed("Erro ao criar o formulário: "));
  auto file = createTempImage(temporaryFolder(env));
  if (!file) return std::unexpected(file.error().prefixed("Erro ao criar o arquivo temporário: "));
  uint64_t size = 0;
  auto written = decodeImageInto(base64, [&](std::string_view piece) -> Result<void> {
    size += piece.size();
    return file->write(piece);
  });
  if (!written) {
    return std::unexpected(written.error().prefixed("Erro ao escrever o conteúdo no arquivo temporário: "));
  }
  base64.clear();
  base64.shrink_to_fit();
  form->startFilePart("file", file->path());
  std::string head = form->take();
  form->close();
  return ImageForm(form->contentType(), std::move(head), std::move(*file), size, form->take());
}

}  // namespace

Result<std::string> sendImageToSystem(BusinessSystem& system, std::string_view apiToken, std::string base64) {
  auto form = buildForm(system.environment(), std::move(base64));
  if (!form) return std::unexpected(form.error());

  const uint64_t length = form->length();
  auto reply = system.uploadFile(
      apiToken, form->contentType(), [&form = *form](char* buffer, size_t size) { return form.read(buffer, size); },
      length);
  // A file store out of reach fails this registration only; the agent goes
  // on serving.
  if (!reply) return fail("erro ao fazer request ", reply.error());
  return readUploadAnswer(*reply, system.scope());
}

Result<std::string> readUploadAnswer(const http::HttpReply& reply, const console::Output& out) {
  if (reply.status != 201) return fail(std::to_string(reply.status) + " - " + boundedText(reply.body));
  auto image = readImagem(reply.body);
  if (!image) return std::unexpected(image.error().prefixed("Erro ao decodar Json "));
  out.line("Image created with id " + std::to_string(image->Id));
  return std::to_string(image->Id);
}

}  // namespace zavivede::business
