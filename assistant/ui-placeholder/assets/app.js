// The placeholder page: proves the bridge end to end. It takes the launch token from
// its URL once, keeps it only in memory, calls app_bootstrap and devices_list, and
// lists every event the back end pushes.

const token = new URLSearchParams(location.search).get("token") || "";
history.replaceState(null, "", location.pathname);

const $ = (id) => document.getElementById(id);

async function invoke(command, args = {}) {
  const res = await fetch(`/invoke/${command}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Rudix-Token": token },
    body: JSON.stringify(args),
  });
  const body = await res.json();
  if (res.status !== 200) throw body;
  return body;
}

function showEvent(name, data) {
  const li = document.createElement("li");
  li.dataset.event = name;
  li.textContent = `${name} ${data}`;
  $("events").appendChild(li);
}

// EventSource cannot send the token header, so the stream is read with fetch.
async function listen() {
  for (;;) {
    try {
      const res = await fetch("/events", { headers: { "X-Rudix-Token": token } });
      if (res.status !== 200) throw new Error(`events: HTTP ${res.status}`);
      document.body.dataset.events = "open";
      const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffer = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += value;
        let end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          let name = "", data = "";
          for (const line of block.split("\n")) {
            if (line.startsWith("event: ")) name = line.slice(7);
            else if (line.startsWith("data: ")) data = line.slice(6);
          }
          if (name) showEvent(name, data);
        }
      }
    } catch (e) {
      console.warn(e);
    }
    document.body.dataset.events = "closed";
    await new Promise((r) => setTimeout(r, 1000));  // the back end may be restarting
  }
}

async function main() {
  listen();
  try {
    const boot = await invoke("app_bootstrap");
    $("bootstrap").textContent = JSON.stringify(boot, null, 2);
    const boards = await invoke("devices_list");
    $("devices").textContent = JSON.stringify(boards, null, 2);
    $("status").textContent = "ready";
  } catch (e) {
    $("status").textContent = "error";
    $("bootstrap").textContent = JSON.stringify(e, null, 2);
  }
}

main();
