/*
 * Decides whether a request may act for the user, from who is calling and what is known of that
 * site. The gate runs its checks in a fixed order: the host the request names, the kind of caller,
 * the site's security, the owner of a loopback page, the listed sites, the recorded choice. What
 * none of them settles becomes a wait on a question to the user, whose outcome then lets the
 * request through or turns into a 403. Preflights get a shorter form of the same decision, which
 * never asks.
 */
#include "app/site_gate.h"

#include <fmt/format.h>

#include "app/caller_site.h"
#include "base/text.h"
#include "base/translation.h"
#include "http/request_scope.h"
#include "http/server/reply.h"

namespace zavivede {
namespace {

// Compares parsed origins rather than text, so two spellings that parse to the same origin match.
// An entry that does not parse is passed over and matches nothing.
bool listed(const Context& context, const http::Origin& site) {
  for (const std::string& entry : context.allowedOrigins()) {
    auto origin = http::parseOrigin(entry, http::OriginText::Url);
    if (origin && *origin == site) return true;
  }
  return false;
}

// A page on this machine's loopback is only as trustworthy as whoever serves
// it: another user of the machine can serve http://127.0.0.1:8000 as well.
// The kernel says who holds the listening socket of the page's port (the
// lookup of an arriving packet's socket finds the listener). A name
// (localhost) reaches both loopback addresses and the browser picks either,
// so another user's listener on one of them makes the page nobody's to trust,
// whoever listens on the other.
Result<bool> servedByUser(const http::Origin& site, const platform::SocketOwnerLookup& owners) {
  std::vector<std::string> addresses;
  if (site.host == "::1") {
    addresses = {"::1"};
  } else if (site.host.find_first_not_of("0123456789.") == std::string::npos) {
    addresses = {site.host};
  } else {
    addresses = {"127.0.0.1", "::1"};
  }
  std::optional<Error> failure;
  bool ours = false;
  for (const std::string& address : addresses) {
    // The first pair is the end whose owner is wanted, as in peerUser; the second merely fills in
    // the far end.
    auto owner = owners({address, site.port}, {address, 1});
    if (!owner) {
      failure = owner.error();
      continue;
    }
    if (*owner != ::geteuid()) return false;
    ours = true;
  }
  if (ours) return true;
  // Reached only when each lookup failed, so an error is set here; it is the last one.
  return std::unexpected(*failure);
}

// The caller reads `sentence`, while `why` goes only to the log, so details such as a lookup's
// error stay out of the reply. The false it returns becomes a gate answer whose `through`
// ConsentWait::finish passes on.
http::GateAnswer refuse(http::ReplyWriter& w, http::Request& r, std::string_view name, std::string_view sentence,
                        std::string_view why) {
  setCorsHeaders(w);
  writeText(w, 403, fmt::format("403 Forbidden: {}", sentence));
  r.scope().log(_f("{}: refused: {}", name, why));
  return false;
}

std::string allowCommand(const http::Origin& site) { return fmt::format("zavivede --allow {}", site.text()); }

// The user's answer, waited for while the request holds nothing but its head.
class ConsentWait final : public http::GateWait {
 public:
  ConsentWait(SiteQuestions& questions, http::Origin site, SitePurpose purpose, std::string name)
      : questions_(questions), site_(std::move(site)), purpose_(purpose), name_(std::move(name)) {}

  // The ticket taken here is what finish reads, so start has to come before finish; cancel copes
  // with there being none.
  void start(std::function<void()> settled) override { ticket_ = questions_.wait(site_, purpose_, std::move(settled)); }

  void cancel() override {
    if (ticket_) questions_.cancel(ticket_);
  }

  // Turns the ticket's outcome into the gate's final answer: true serves the request, and the
  // refusals have written their 403 by the time they return.
  bool finish(http::ReplyWriter& w, http::Request& r) override {
    using Outcome = SiteQuestions::Outcome;
    switch (ticket_->outcome()) {
      case Outcome::Allowed:
        r.scope().log(_f("{}: the user allowed the site", name_));
        return true;
      case Outcome::Refused:
        return refuse(w, r, name_, _("the user refused this site"), _("the user refused the site")).through;
      case Outcome::Unanswered:
      // A question still open when the wait is finished counts as no answer, so silence never lets
      // a site through.
      case Outcome::Waiting:
        return refuse(w, r, name_, _("the user did not say whether this site may act for them"),
                      _f("no answer from the user ({})", ticket_->reason()))
            .through;
      // The page reads the same sentence as for an unanswered question; only the log tells the two
      // apart.
      case Outcome::Quiet:
        return refuse(w, r, name_, _("the user did not say whether this site may act for them"),
                      _("the user dismissed its question a moment ago"))
            .through;
      case Outcome::TooMany:
        return refuse(w, r, name_, _("too many sites wait for the user's answer; try again later"),
                      _("too many questions are open"))
            .through;
      case Outcome::CannotAsk:
        return refuse(w, r, name_,
                      _f("the agent cannot ask the user about this site; to allow it, run: {}",
                         allowCommand(site_)),
                      _f("the user cannot be asked: {}", ticket_->reason()))
            .through;
    }
    return false;
  }

 private:
  // Held by reference, so the questions must outlive the wait.
  SiteQuestions& questions_;
  // A copy, because the gate's own caller record is gone once the gate has returned this wait.
  http::Origin site_;
  SitePurpose purpose_;
  std::string name_;
  std::shared_ptr<SiteQuestions::Ticket> ticket_;
};

}  // namespace

// The returned gate keeps `context` as a plain pointer, so the context must outlive it. `owners`
// is shared with the gate and is read without a null check when a loopback page calls.
http::Gate siteGate(const Context* context, SitePurpose purpose, std::string name,
                    std::shared_ptr<const platform::SocketOwnerLookup> owners) {
  return [context, purpose, name = std::move(name), owners = std::move(owners)](
             http::ReplyWriter& w, http::Request& r) -> http::GateAnswer {
    // A page's own host name can be made to resolve to this machine, and the browser would then
    // treat the agent as part of that page's site. The port to compare with comes from the
    // connection, hence the test for one.
    if (auto host = r.headers.get("Host"); host && r.connection && !namesTheAgent(*host, r.connection->local.port)) {
      return refuse(w, r, name, _("this agent answers only at 127.0.0.1 and localhost"),
                    _f("the request names the host \"{}\"", printable(*host)));
    }
    Caller caller = callerOf(r);
    if (caller.kind == Caller::Kind::Program) return true;
    if (caller.kind == Caller::Kind::Unknown) {
      return refuse(w, r, name, _("the browser does not say which site is calling"), caller.why);
    }
    const http::Origin& site = caller.site;
    r.scope().actFor(site);
    // The page may read why it was refused, and what it is answered.
    w.allowOrigin(site.text());
    if (!site.secure()) {
      return refuse(w, r, name, _("this site is not secure: only https sites may use the agent"),
                    _("a plain http site, which anyone on its network path can speak for"));
    }
    // Comes before the lists and the recorded choices, so even an allowed loopback site is looked
    // up at each request: its port may have passed to another user since.
    if (site.loopback()) {
      auto ours = servedByUser(site, *owners);
      if (!ours || !*ours) {
        return refuse(w, r, name, _("this page is not served by the user who runs the agent"),
                      ours ? std::string(_("its port is held by another user"))
                           : _f("who serves it cannot be learned: {}", ours.error().message));
      }
    }
    // Checked before the user's choices, so a recorded refusal does not stop a listed site;
    // preflightOrigin keeps the same precedence.
    if (listed(*context, site)) return true;
    if (context->siteChoices) {
      // A site without a recorded choice falls through to the question below.
      if (auto choice = context->siteChoices->choiceFor(site)) {
        if (*choice == SiteChoice::Allow) return true;
        return refuse(w, r, name, _("the user refused this site"), _("the user refused the site"));
      }
    }
    if (!context->siteQuestions) {
      return refuse(w, r, name,
                    _f("the agent cannot ask the user about this site; to allow it, run: {}",
                       allowCommand(site)),
                    _("nobody decided about the site and the user cannot be asked"));
    }
    // No question is raised yet: that happens when the wait is started.
    return http::GateAnswer(std::make_shared<ConsentWait>(*context->siteQuestions, site, purpose, name));
  };
}

std::optional<std::string> preflightOrigin(const Context& context, const http::Request& request) {
  Caller caller = callerOf(request);
  // A program's preflight (there are such) is answered as every one was.
  if (caller.kind == Caller::Kind::Program) return "*";
  // A page whose site is unknown or not secure gets no permission, matching the gate's refusals.
  if (caller.kind != Caller::Kind::Page || !caller.site.secure()) return std::nullopt;
  // An undecided site still gets its permission, since otherwise the browser would never send the
  // request that makes the gate ask. Who serves a loopback page is left to the gate as well.
  if (context.siteChoices && context.siteChoices->choiceFor(caller.site) == SiteChoice::Refuse &&
      !listed(context, caller.site)) {
    return std::nullopt;
  }
  return caller.site.text();
}

}  // namespace zavivede
