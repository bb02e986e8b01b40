// Shared by the console's pages: the interface texts and the login reply.
"use strict";

// The texts of the language the session chose ({} when they can not be had).
async function consoleTexts() {
  try {
    const r = await fetch("/resources/text", { credentials: "same-origin" });
    if (!r.ok) return {};
    return (await r.json()).resource || {};
  } catch (e) {
    return {};
  }
}

// Puts each text into the elements that name its key in data-text.
async function applyTexts() {
  const texts = await consoleTexts();
  for (const el of document.querySelectorAll("[data-text]")) {
    const t = texts[el.dataset.text];
    if (typeof t === "string") el.textContent = t;
  }
  return texts;
}

// After a login reply: to the main page, or the reply's message shown.
async function afterLogin(r) {
  if (r.ok) {
    location.href = "/main";
    return;
  }
  let text = "HTTP " + r.status;
  try {
    text = (await r.json()).message || text;
  } catch (e) {}
  document.getElementById("message").textContent = text;
}

// One player page's stream URL from the data-* attributes the server filled in.
function streamUrl(d, suffix) {
  return "http://" + d.host + ":" + d.port + "/" + encodeURIComponent(d.app) + "/" + encodeURIComponent(d.stream) + suffix;
}
