// The player pages: the server fills the stream's address and names into data-* attributes (and
// the list items of a layout); this script only reads them, so a value is never run as code.
"use strict";

function playerUrl(d, app, stream) {
  const base = "http://" + d.host + ":" + d.port + "/" + encodeURIComponent(app) + "/" + encodeURIComponent(stream);
  switch (d.form) {
    case "flv": return base + ".flv";
    case "shift": return base + "/playlist.m3u8?shifttime=" + encodeURIComponent(d.shifttime);
    case "nvr": return base + "/playlist.m3u8?starttime=" + encodeURIComponent(d.start) + "&endtime=" + encodeURIComponent(d.end);
    default: return base + "/playlist.m3u8";
  }
}

function play(d, app, stream) {
  const url = playerUrl(d, app, stream);
  document.getElementById("url").textContent = url;
  const video = document.getElementById("video");
  if (d.form !== "flv") video.src = url;
}

window.addEventListener("DOMContentLoaded", () => {
  const main = document.getElementById("player");
  const d = main.dataset;
  const video = document.getElementById("video");
  if (d.width) video.style.width = d.width + "px";
  if (d.height) video.style.height = d.height + "px";
  const items = document.querySelectorAll("ul.streams li");
  for (const li of items) li.addEventListener("click", () => play(d, li.dataset.app, li.dataset.stream));
  if (d.app) play(d, d.app, d.stream);
  else if (items.length) play(d, items[0].dataset.app, items[0].dataset.stream);
});
