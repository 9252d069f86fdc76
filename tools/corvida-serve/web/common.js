// Shared by the pages: the server's token and JSON requests.
"use strict";

// A token given once in the address (?token=...) is kept for this tab.
const corvidaToken = (() => {
  const given = new URLSearchParams(location.search).get("token");
  if (given) {
    sessionStorage.setItem("corvida-token", given);
    history.replaceState(null, "", location.pathname);
  }
  return sessionStorage.getItem("corvida-token") || "";
})();

// An address with the token, for images and links that cannot send headers.
function withToken(path) {
  if (!corvidaToken) return path;
  return path + (path.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(corvidaToken);
}

async function api(path, method = "GET", body = undefined) {
  const headers = {};
  if (corvidaToken) headers["Authorization"] = "Bearer " + corvidaToken;
  if (method !== "GET") headers["Content-Type"] = "application/json";
  const response = await fetch(path, {
    method,
    headers,
    body: method === "GET" ? undefined : JSON.stringify(body || {}),
  });
  const text = await response.text();
  let data = null;
  try {
    data = JSON.parse(text);
  } catch (e) {
    data = { error: text };
  }
  if (!response.ok) throw new Error((data && data.error) || response.statusText);
  return data;
}

function element(tag, attributes = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
  for (const c of children) e.append(c);
  return e;
}
