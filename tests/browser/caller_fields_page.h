#pragma once

// The pages of caller_fields_test.cpp: a site whose page calls a stand-in of
// the agent in every way a page can, one kind of request after another, so
// the stand-in records what each engine tells it of the calling page.
//
// Every kind asks for a path of its own, so the stand-in tells them apart
// by the path alone. The ones that do not leave the page run first, from the
// start page; a navigation leaves its page, so those run one after another
// in a window the start page opens: the stand-in answers each with a
// redirect back to the site's next step, and the last step tells the start
// page, which sends the final report.

#include <string_view>

namespace zavivede::testing::caller_fields {

struct RequestKind {
  std::string_view path;   // what the page asks the stand-in for
  std::string_view label;  // how docs/page-requests.md names it
  // A top-level navigation: the page can always make one, whatever the
  // engine lets its scripts reach.
  bool navigates;
};

inline constexpr RequestKind kRequestKinds[] = {
    {"/img", "`<img src>`", false},
    {"/img-crossorigin", "`<img crossorigin=\"anonymous\">`", false},
    {"/img-no-referrer", "`<img referrerpolicy=\"no-referrer\">`", false},
    {"/img-localhost-no-referrer", "the same to `localhost`", false},
    {"/img-named-no-referrer", "the same to `agent.test`, a name of 127.0.0.1", false},
    {"/fetch-cors", "`fetch`, cors mode", false},
    {"/fetch-no-cors", "`fetch`, `mode: 'no-cors'`", false},
    {"/fetch-no-referrer", "`fetch`, `referrerPolicy: 'no-referrer'`", false},
    {"/fetch-localhost-no-referrer", "`fetch`, no-cors and no-referrer, to `localhost`", false},
    {"/fetch-named-no-referrer", "`fetch`, no-cors and no-referrer, to `agent.test`", false},
    {"/frame", "`<iframe src>`", false},
    {"/frame-sandboxed", "`<iframe sandbox src>`", false},
    {"/sandboxed-script-fetch", "`fetch` in `<iframe sandbox=\"allow-scripts\" srcdoc>`", false},
    {"/popup", "`window.open`", true},
    {"/navigation", "`location.href =`", true},
    {"/navigation-redirected", "`location.href =` the site, 302 to the agent", true},
    {"/navigation-no-referrer", "`location.href =` under `<meta name=\"referrer\" content=\"no-referrer\">`", true},
    {"/navigation-localhost-no-referrer", "that navigation to `localhost`", true},
    {"/navigation-named-no-referrer", "that navigation to `agent.test`", true},
    {"/navigation-short-no-referrer", "that navigation to `127.1`, a short form of 127.0.0.1", true},
    {"/form-urlencoded", "form POST, `application/x-www-form-urlencoded`", true},
    {"/form-text-plain", "form POST, `text/plain`", true},
};

// What every page of the site starts with, after the reporter of
// kit/browser/engine.h: the two addresses of the stand-in, the order of the
// navigations, and how each is made.
inline constexpr std::string_view kSiteScript = R"(
const agent = '@AGENT@';
const localAgent = '@LOCAL_AGENT@';
const namedAgent = '@NAMED_AGENT@';
const shortAgent = '@SHORT_AGENT@';
const site = location.origin;
const navigations = ['navigation', 'navigation-redirected', 'navigation-no-referrer',
                     'navigation-localhost-no-referrer', 'navigation-named-no-referrer',
                     'navigation-short-no-referrer', 'form-urlencoded', 'form-text-plain'];
function quietly(url) {
  location.href = site + '/quiet?' + encodeURIComponent(url);
}
function go(kind) {
  if (kind === 'navigation') location.href = agent + '/navigation';
  else if (kind === 'navigation-redirected') location.href = site + '/bounce';
  else if (kind === 'navigation-no-referrer') quietly(agent + '/' + kind);
  else if (kind === 'navigation-localhost-no-referrer') quietly(localAgent + '/' + kind);
  else if (kind === 'navigation-named-no-referrer') quietly(namedAgent + '/' + kind);
  else if (kind === 'navigation-short-no-referrer') quietly(shortAgent + '/' + kind);
  else {
    const form = document.createElement('form');
    form.method = 'post';
    form.action = agent + '/' + kind;
    form.enctype = kind === 'form-urlencoded' ? 'application/x-www-form-urlencoded' : 'text/plain';
    const field = document.createElement('input');
    field.name = 'field';
    field.value = 'value';
    form.appendChild(field);
    document.body.appendChild(form);
    form.submit();
  }
}
// Ends the wait named `name` of the start page (hold() there).
function release(name) {
  return fetch(site + '/release?' + name, {method: 'POST', cache: 'no-store'}).catch(() => {});
}
)";

// The start page: the kinds that stay on the page, then the window of the
// popup and the window of the navigations. `seen` has what the page saw of
// each: a load or an error event, a fetch's type and status or its error.
inline constexpr std::string_view kStartScript = R"(
function settled(element) {
  return new Promise(resolve => {
    element.addEventListener('load', () => resolve('load'));
    element.addEventListener('error', () => resolve('error'));
  });
}
function element(tag, url, attributes) {
  const made = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) made.setAttribute(name, value);
  const done = settled(made);
  made.src = url;
  document.body.appendChild(made);
  return done;
}
async function fetched(url, init) {
  try {
    const response = await fetch(url, init);
    return response.type + ' ' + response.status;
  } catch (e) {
    return e.name;
  }
}
// A script of an opaque origin: the frame's sandbox has no allow-same-origin.
function sandboxedScript(url) {
  const frame = document.createElement('iframe');
  frame.setAttribute('sandbox', 'allow-scripts');
  const answered = new Promise(resolve => addEventListener('message', e => {
    if (e.source === frame.contentWindow) resolve(e.data);
  }));
  frame.srcdoc = '<scr' + 'ipt>fetch(' + JSON.stringify(url) + ')' +
                 '.then(r => r.type + " " + r.status, e => e.name).then(v => parent.postMessage(v, "*"));' +
                 '</scr' + 'ipt>';
  document.body.appendChild(frame);
  return answered;
}
// A request the site holds open until `name` is released, by this page or a
// window it opened, or `bound` seconds have passed: "released" or "not
// released". Headless Chromium's virtual time stands still while it is
// pending; with nothing being fetched it would run out at once, and end the
// visit, while a frame loads or another window goes somewhere.
async function hold(name, bound) {
  try {
    const response = await fetch(site + '/hold?' + name + '&' + bound, {method: 'POST', cache: 'no-store'});
    return await response.text();
  } catch (e) {
    return e.name;
  }
}
// What each of `waits` gives, or "no event" for one that gives nothing
// within `bound` seconds: a frame the engine refuses to load fires no event
// at all in some engines.
let holds = 0;
async function awake(waits, bound) {
  const name = 'wait' + ++holds;
  const held = hold(name, bound);
  const bounded = held.then(() => 'no event');
  const results = await Promise.all(waits.map(wait => Promise.race([wait, bounded])));
  await release(name);
  await held;
  return results;
}
// A window opened on `url`, which releases `name` once it got where it went.
async function opened(url, name) {
  const held = hold(name, 20);
  if (!window.open(url)) return 'not opened';
  return await held;
}
// Resolves when a window of the site posts `name`. A form's submission
// waits on virtual time in headless Chromium, so nothing is held open
// meanwhile: a timer keeps virtual time from leaping to its end instead (the
// Chromium visit gives it a budget that no timer of the page exhausts).
function posted(name) {
  return new Promise(resolve => {
    let waiting = true;
    const tick = () => { if (waiting) setTimeout(tick, 1000); };
    tick();
    addEventListener('message', e => {
      if (e.origin === site && e.data === name) {
        waiting = false;
        resolve(name);
      }
    });
  });
}
async function step(name, check) {
  seen[name] = 'pending';
  await report();
  seen[name] = await check();
  await report();
}
async function run() {
  await step('img', () => element('img', agent + '/img', {}));
  await step('imgCrossorigin', () => element('img', agent + '/img-crossorigin', {crossorigin: 'anonymous'}));
  await step('imgNoReferrer', () => element('img', agent + '/img-no-referrer', {referrerpolicy: 'no-referrer'}));
  await step('imgLocalhostNoReferrer',
             () => element('img', localAgent + '/img-localhost-no-referrer', {referrerpolicy: 'no-referrer'}));
  await step('imgNamedNoReferrer',
             () => element('img', namedAgent + '/img-named-no-referrer', {referrerpolicy: 'no-referrer'}));
  await step('fetchCors', () => fetched(agent + '/fetch-cors'));
  await step('fetchNoCors', () => fetched(agent + '/fetch-no-cors', {mode: 'no-cors'}));
  await step('fetchNoReferrer', () => fetched(agent + '/fetch-no-referrer', {referrerPolicy: 'no-referrer'}));
  await step('fetchLocalhostNoReferrer', () => fetched(localAgent + '/fetch-localhost-no-referrer',
                                                       {mode: 'no-cors', referrerPolicy: 'no-referrer'}));
  await step('fetchNamedNoReferrer', () => fetched(namedAgent + '/fetch-named-no-referrer',
                                                   {mode: 'no-cors', referrerPolicy: 'no-referrer'}));
  await step('frames', () => awake([element('iframe', agent + '/frame', {}),
                                    element('iframe', agent + '/frame-sandboxed', {sandbox: ''}),
                                    sandboxedScript(agent + '/sandboxed-script-fetch')], 3));
  await step('popup', () => opened(agent + '/popup', 'popup'));
  await step('navigations', () => {
    const done = posted('navigations');
    return window.open(site + '/step') ? done : 'not opened';
  });
}
run().then(() => { seen.done = true; finish(); }, e => { seen.failure = e.name + ': ' + e.message; finish(); });
)";

// "/step?after=<kind>", where the stand-in sends each navigation back: the
// next one, or, after the last, the word to the start page.
inline constexpr std::string_view kStepScript = R"(
const after = new URLSearchParams(location.search).get('after');
const next = navigations[navigations.indexOf(after) + 1];
if (next) {
  go(next);
} else {
  opener.postMessage('navigations', site);
  close();
}
)";

// "/quiet?<address>", a page that sends no referrer, navigating to the
// address it is given.
inline constexpr std::string_view kQuietHead = R"(<meta name="referrer" content="no-referrer">)";
inline constexpr std::string_view kQuietScript = R"(
location.href = decodeURIComponent(location.search.substring(1));
)";

// "/landed", where the stand-in sends the popup.
inline constexpr std::string_view kLandedScript = R"(
release('popup').then(() => close());
)";

}  // namespace zavivede::testing::caller_fields
