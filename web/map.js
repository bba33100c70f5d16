"use strict";
const svgNS = "http://www.w3.org/2000/svg";
const $ = (id) => document.getElementById(id);
let routes = null, fleet = null, view = null, lastCounts = null, selected = null, routesKey = "";
let sortKey = "id", sortDescending = false;
const trails = new Map();  // truck id -> its last positions, oldest first
const trailLength = 20;

// The page's own texts in both languages; the service's replies are shown
// as they come.
const texts = {
  zh: {
    title: "车队实时地图", subtitle: "DevUviviService · 每秒更新", console: "运行控制", f_order: "主订单号",
    f_pickup: "提煤单号", f_start: "开始时间", f_end: "结束时间", f_frequency: "发车间隔（分钟）", f_load: "载重（吨）",
    f_count: "车辆数", f_scenario: "故障场景", no_scenario: "（无）", f_fleet: "车队 {0} 车辆数", start: "启动", stop: "停止",
    f_speed: "速度倍数", set_speed: "设置", running: "运行状态", broker: "MQTT 连接", multiplier: "速度倍数",
    left: "剩余时间", on_road: "在途车辆", driving: "行驶中（地图上）", preparing: "事件 / 报警 / 等待",
    rates: "每秒消息", totals: "已发布消息", failures: "发布失败", alarms: "最近报警（外圈颜色：司机状态）",
    table: "车辆列表", col_id: "车辆", col_route: "路线", col_phase: "阶段", col_speed: "速度", col_status: "司机状态",
    col_published: "已发布", col_updated: "最后更新", loading: "读取路线中…", no_routes: "路线文件未能读取",
    zoom_in: "放大", zoom_out: "缩小", zoom_reset: "复位：整条路线", reset: "复位",
    is_running: "运行中", starting: "启动中", not_running: "未运行", connected: "已连接", not_connected: "未连接",
    broker_lost: "MQTT 连接中断：正在重连，期间的消息发布失败", no_service: "无法连接服务：{0}",
    no_routes_read: "无法读取路线: {0}", shown_some: "前 {0} 辆，共 {1} 辆", shown_all: "{0} 辆", ago: "{0}前",
    days: "{0} 天 {1} 小时 {2} 分", hours: "{0} 小时 {1} 分", minutes: "{0} 分 {1} 秒", seconds: "{0} 秒",
    trucks_in_group: "{0} 辆车: {1}", meets: " · 交汇", from: "{0} 起点", to: "{0} 终点",
    tip_truck: "车辆", tip_waybill: "运单", tip_driver: "司机", tip_speed: "速度", tip_status: "司机状态",
    tip_leg: "方向", inbound: "返程", outbound: "去程", tip_published: "已发布", tip_signal: "信号",
    no_signal: "无信号，缓存 {0} 条", signal_ok: "正常", tip_odometer: "里程",
    phase_waiting_for_slot: "等待车位", phase_business_events: "业务事件", phase_alarms: "报警",
    phase_pre_drive_wait: "发车等待", phase_driving: "行驶中",
    sending: "请求中…", waiting_start: "等待开始时间 {0}（约 {1}）…", no_token:
      "需要访问令牌：请以 /map#token=<令牌> 打开本页", bad_token: "访问令牌不被接受：请检查 /map#token= 后的令牌",
    no_reply: "没有回复: {0}", bad_speed: "速度倍数应在 0.1 到 1000 之间", bad_number: "{0} 不是数字",
  },
  en: {
    title: "Fleet live map", subtitle: "DevUviviService · updated every second", console: "Run control",
    f_order: "Main order number", f_pickup: "Coal pickup order", f_start: "Start time", f_end: "End time",
    f_frequency: "Launch interval (min)", f_load: "Load weight (t)", f_count: "Truck count", f_scenario: "Scenario",
    no_scenario: "(none)", f_fleet: "Trucks of fleet {0}", start: "Start", stop: "Stop", f_speed: "Speed",
    set_speed: "Set", running: "Run", broker: "MQTT connection", multiplier: "Speed multiplier", left: "Time left",
    on_road: "Trucks on the road", driving: "Driving (on the map)", preparing: "Events / alarms / waiting",
    rates: "Messages per second", totals: "Messages published", failures: "Failed publications",
    alarms: "Latest alarms (ring colour: driver status)", table: "Trucks", col_id: "Truck", col_route: "Route",
    col_phase: "Phase", col_speed: "Speed", col_status: "Driver status", col_published: "Published",
    col_updated: "Last update", loading: "Reading the routes…", no_routes: "The route files could not be read",
    zoom_in: "Zoom in", zoom_out: "Zoom out", zoom_reset: "Reset: the whole route", reset: "Reset",
    is_running: "running", starting: "starting", not_running: "not running", connected: "connected",
    not_connected: "not connected", broker_lost: "MQTT connection lost: reconnecting, publications fail meanwhile",
    no_service: "Cannot reach the service: {0}", no_routes_read: "Cannot read the routes: {0}",
    shown_some: "first {0} of {1} trucks", shown_all: "{0} trucks", ago: "{0} ago",
    days: "{0} d {1} h {2} min", hours: "{0} h {1} min", minutes: "{0} min {1} s", seconds: "{0} s",
    trucks_in_group: "{0} trucks: {1}", meets: " · junction", from: "{0} start", to: "{0} end",
    tip_truck: "Truck", tip_waybill: "Waybill", tip_driver: "Driver", tip_speed: "Speed", tip_status: "Driver status",
    tip_leg: "Leg", inbound: "return", outbound: "outbound", tip_published: "Published", tip_signal: "Signal",
    no_signal: "no signal, {0} kept", signal_ok: "normal", tip_odometer: "Odometer",
    phase_waiting_for_slot: "waiting for a slot", phase_business_events: "business events", phase_alarms: "alarms",
    phase_pre_drive_wait: "waiting to drive", phase_driving: "driving",
    sending: "sending…", waiting_start: "waiting for the start time {0} (about {1})…",
    no_token: "An access token is needed: open this page as /map#token=<token>",
    bad_token: "The access token was refused: check the token after /map#token=",
    no_reply: "No reply: {0}", bad_speed: "The multiplier must be from 0.1 to 1000", bad_number: "{0} is not a number",
  },
};
// The driver statuses are the service's own words; English names for the legend.
const statusNames = { en: { "离线": "offline", "犯困": "drowsy", "车道偏离": "lane departure", "停车": "stopped", "抽烟": "smoking" } };
let lang = localStorage.getItem("uvivi.lang") === "en" ? "en" : "zh";
function t(key, ...args) {
  const text = (texts[lang] && texts[lang][key]) || texts.zh[key] || key;
  return text.replace(/\{(\d)\}/g, (_, i) => String(args[Number(i)]));
}
function statusName(status) { return (statusNames[lang] && statusNames[lang][status]) || status; }
const phaseKeys = ["waiting_for_slot", "business_events", "alarms", "pre_drive_wait", "driving"];
function phaseName(phase) { return phaseKeys.includes(phase) ? t("phase_" + phase) : phase; }
// The ring around a marker: the truck's last driver status.
const statusColours = { "离线": "#6b7280", "犯困": "#7c3aed", "车道偏离": "#f59e0b", "停车": "#0891b2", "抽烟": "#dc2626" };
// Every fleet's colour, by its place in /routes.
const fleetPalette = ["#2563eb", "#ea580c", "#16a34a", "#9333ea", "#0d9488", "#db2777", "#ca8a04", "#475569"];
// The fleets in the order /routes lists them.
function fleetNames() { return routes ? Object.keys(routes) : []; }
function fleetColour(name) {
  const i = fleetNames().indexOf(name);
  return fleetPalette[(i < 0 ? 0 : i) % fleetPalette.length];
}

function el(name, attrs, parent) {
  const e = document.createElementNS(svgNS, name);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (parent) parent.appendChild(e);
  return e;
}

function html(name, text, parent) {
  const e = document.createElement(name);
  if (text !== undefined) e.textContent = text;
  if (parent) parent.appendChild(e);
  return e;
}

// The routes' extent in degrees, or null without points.
function routeBounds() {
  let minLon = Infinity, maxLon = -Infinity, minLat = Infinity, maxLat = -Infinity, any = false;
  for (const r of fleetNames()) {
    for (const [lon, lat] of routes[r].points) {
      any = true;
      minLon = Math.min(minLon, lon); maxLon = Math.max(maxLon, lon);
      minLat = Math.min(minLat, lat); maxLat = Math.max(maxLat, lat);
    }
  }
  return any ? { minLon, maxLon, minLat, maxLat, k: Math.cos((minLat + maxLat) / 2 * Math.PI / 180) } : null;
}

// The zoom and pan of the map: a screen point is the fitted one times k,
// moved by (x, y). k = 1 shows every route whole.
const zoom = { k: 1, x: 0, y: 0 };
const maxZoom = 512;

// Equirectangular, scaled by the cosine of the middle latitude: to scale
// at the size of a province. The margin shrinks with a small map, so that
// the scale stays positive on any screen.
function fitView() {
  const b = routeBounds();
  const box = $("map").getBoundingClientRect();
  if (!b || box.width < 2 || box.height < 2) return null;
  const w = Math.max((b.maxLon - b.minLon) * b.k, 1e-6), h = Math.max(b.maxLat - b.minLat, 1e-6);
  const pad = Math.min(48, box.width / 8, box.height / 8);
  const fit = Math.min((box.width - 2 * pad) / w, (box.height - 2 * pad) / h);
  if (!(fit > 0) || !isFinite(fit)) return null;
  const ox = (box.width - w * fit) / 2, oy = (box.height - h * fit) / 2;
  return { width: box.width, height: box.height, scale: fit * zoom.k,
           project: ([lon, lat]) => [(ox + (lon - b.minLon) * b.k * fit) * zoom.k + zoom.x,
                                     (oy + (b.maxLat - lat) * fit) * zoom.k + zoom.y] };
}

// On a narrow screen the map is as tall as the routes need at its width,
// within a third and three fifths of the screen's height.
function sizeMapToRoutes() {
  const map = $("map"), b = routeBounds();
  if (!window.matchMedia("(max-width: 700px)").matches || !b) { map.style.height = ""; return; }
  const width = map.getBoundingClientRect().width;
  const aspect = Math.max(b.maxLat - b.minLat, 1e-6) / Math.max((b.maxLon - b.minLon) * b.k, 1e-6);
  const pad = Math.min(48, width / 8);
  const wanted = (width - 2 * pad) * aspect + 2 * pad;
  map.style.height = Math.round(Math.min(Math.max(wanted, window.innerHeight / 3), window.innerHeight * 0.6)) + "px";
}

// Kilometres between two [lon, lat] points (equirectangular: short distances).
function km(a, b) {
  const k = Math.cos((a[1] + b[1]) / 2 * Math.PI / 180);
  return Math.hypot((a[0] - b[0]) * k, a[1] - b[1]) * 111.32;
}

// The names of a route's two ends, from its name: "煤矿到陆港2(电车)" gives
// "煤矿" and "陆港2"; a name without "到" gives its start and its end.
function endNames(name) {
  const bare = (name || "").replace(/[(（][^)）]*[)）]\s*$/, "").trim();
  const parts = bare.split("到");
  if (parts.length === 2 && parts[0] && parts[1]) return parts;
  return [t("from", bare), t("to", bare)];
}

// The ends of every route, their names above the markers.
function drawEnds() {
  const ends = $("ends"), labels = $("labels");
  ends.replaceChildren();
  labels.replaceChildren();
  for (const r of fleetNames()) {
    const pts = routes[r].points;
    if (pts.length < 2) continue;
    const others = fleetNames().filter((o) => o !== r).map((o) => routes[o]);
    const names = endNames(routes[r].name);
    [pts[0], pts[pts.length - 1]].forEach((p, i) => {
      const [x, y] = view.project(p);
      el("circle", { class: "end", "data-route": r, cx: x, cy: y, r: 5, style: "fill:" + fleetColour(r) }, ends);
      // An end on another route is where the two meet.
      const meets = others.some((o) => o.points.some((q) => km(p, q) < 3));
      const label = el("text", { class: "end-label", "data-route": r, y: y - 8 }, labels);
      label.textContent = names[i] + (meets ? t("meets") : "");
      const right = x + 8 + label.getComputedTextLength() <= view.width - 4;
      label.setAttribute("x", right ? x + 8 : Math.max(4, x - 8 - label.getComputedTextLength()));
      if (y - 8 < 12) label.setAttribute("y", y + 18);
    });
  }
}

// The panel's line per fleet: its colour, its name and its trucks on the road.
function drawFleetList() {
  const list = $("fleets");
  list.replaceChildren();
  fleetNames().forEach((r, i) => {
    const dt = html("dt", undefined, list);
    const swatch = html("span", undefined, dt);
    swatch.className = "swatch";
    swatch.style.background = fleetColour(r);
    const name = html("span", routes[r].name || r, dt);
    name.dataset.route = r;
    name.id = "name" + (i + 1);
    const dd = html("dd", "0", list);
    dd.dataset.road = r;
    dd.id = "road" + (i + 1);
  });
}

function drawRoutes() {
  sizeMapToRoutes();
  view = fitView();
  const g = $("routes");
  g.replaceChildren(); $("ends").replaceChildren(); $("labels").replaceChildren();
  drawFleetList();
  if (!view) return;
  $("empty").style.display = "none";
  for (const r of fleetNames()) {
    const pts = routes[r].points;
    if (pts.length < 2) continue;
    el("polyline", { class: "route", "data-route": r, style: "stroke:" + fleetColour(r),
                     points: pts.map((p) => view.project(p).join(",")).join(" ") }, g);
  }
  drawEnds();
  // The scale bar: a round number of kilometres at least 80 px long, and
  // never longer than half the map.
  const kmPerPx = 111.32 / view.scale;
  const nice = [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000];
  const fits = nice.filter((d) => d / kmPerPx <= view.width / 2);
  const length = fits.find((d) => d / kmPerPx >= 80) || fits[fits.length - 1] || 1;
  $("scale").firstElementChild.style.width = (length / kmPerPx) + "px";
  $("scale").lastElementChild.textContent = length < 1 ? length * 1000 + " m" : length + " km";
  drawTrucks();
}

// Trucks within a marker's width (its ring's) of each other are spread on a small circle
// around their middle; more than eight become one marker with their count.
function layOut(points) {
  const groups = [];
  for (const p of points) {
    const g = groups.find((c) => Math.hypot(c.x - p.x, c.y - p.y) < 22);
    if (g) { g.members.push(p); } else { groups.push({ x: p.x, y: p.y, members: [p] }); }
  }
  const markers = [], clusters = [];
  groups.forEach((g, index) => {
    const n = g.members.length;
    if (n === 1) { markers.push({ t: g.members[0].t, x: g.x, y: g.y, group: null }); return; }
    if (n > 8) { clusters.push({ x: g.x, y: g.y, ids: g.members.map((m) => m.t.id) }); return; }
    const radius = Math.max(12, 10.5 / Math.sin(Math.PI / n));
    g.members.forEach((m, i) => {
      const a = 2 * Math.PI * i / n - Math.PI / 2;
      markers.push({ t: m.t, x: g.x + radius * Math.cos(a), y: g.y + radius * Math.sin(a), group: index });
    });
  });
  return { markers, clusters };
}

function clampToMap(x, y) {
  return [Math.min(Math.max(x, 10), view.width - 10), Math.min(Math.max(y, 10), view.height - 10)];
}

// Zoomed in, a truck beyond the map's edge is not drawn (at the edge it
// would look like one that is there).
function onMap(x, y) { return zoom.k === 1 || (x > -12 && y > -12 && x < view.width + 12 && y < view.height + 12); }

function drawTrucks() {
  const g = $("trucks");
  if (!view || !fleet) return;
  const points = [];
  for (const t of fleet.trucks) {
    if (t.latitude === null || t.longitude === null) continue;
    const [x, y] = view.project([t.longitude, t.latitude]);
    if (onMap(x, y)) points.push({ t, x, y });
  }
  const { markers, clusters } = layOut(points);
  const seen = new Set();
  for (const { t, x, y, group } of markers) {
    const id = String(t.id);
    seen.add(id);
    let m = g.querySelector(`.truck[data-id="${id}"]`);
    if (!m) {
      m = el("g", { class: "truck", "data-route": t.route, "data-id": id, tabindex: 0 }, g);
      el("circle", { class: "halo", r: 14 }, m);
      el("circle", { class: "ring", r: 11 }, m);
      el("circle", { class: "body", r: 8, style: "fill:" + fleetColour(t.route) }, m);
      el("text", {}, m).textContent = id;
      m.addEventListener("mouseenter", () => showTip(id));
      m.addEventListener("mouseleave", () => { if (selected !== id) hideTip(); });
      m.addEventListener("click", (e) => { e.stopPropagation(); select(id, true); });
    }
    m.querySelector(".ring").style.stroke = statusColours[t.driver_status] || "transparent";
    const [cx, cy] = clampToMap(x, y);
    m.setAttribute("transform", `translate(${cx.toFixed(1)},${cy.toFixed(1)})`);
    m.classList.toggle("selected", id === selected);
    m.classList.toggle("offline", t.offline === true);  // in a scenario's dead zone
    // Spread around the middle of a group: drawn away from its place.
    m.classList.toggle("grouped", group !== null);
    if (group !== null) { m.dataset.group = group; } else { delete m.dataset.group; }
  }
  for (const m of [...g.querySelectorAll(".truck")]) if (!seen.has(m.dataset.id)) m.remove();
  for (const c of [...g.querySelectorAll(".cluster")]) c.remove();
  for (const c of clusters) {
    const [cx, cy] = clampToMap(c.x, c.y);
    const m = el("g", { class: "cluster", "data-ids": c.ids.join(","),
                        transform: `translate(${cx.toFixed(1)},${cy.toFixed(1)})` }, g);
    el("circle", { r: 14 }, m);
    el("text", {}, m).textContent = c.ids.length;
    el("title", {}, m).textContent = t("trucks_in_group", c.ids.length, c.ids.join(", "));
    // A click zooms in on the group, until it splits.
    m.addEventListener("click", (e) => { e.stopPropagation(); zoomAt(cx, cy, 4); });
  }
  drawTrail();
  if (selected) showTip(selected);
}

function noteTrails() {
  const listed = new Set();
  for (const t of fleet.trucks) {
    const id = String(t.id);
    listed.add(id);
    if (t.latitude === null || t.longitude === null) continue;
    const trail = trails.get(id) || [];
    const last = trail[trail.length - 1];
    if (!last || last[0] !== t.longitude || last[1] !== t.latitude) trail.push([t.longitude, t.latitude]);
    if (trail.length > trailLength) trail.shift();
    trails.set(id, trail);
  }
  for (const id of [...trails.keys()]) if (!listed.has(id)) trails.delete(id);
}

function drawTrail() {
  const g = $("trail");
  g.replaceChildren();
  const trail = selected && trails.get(selected);
  if (!view || !trail || trail.length < 2) return;
  el("polyline", { class: "trail", points: trail.map((p) => view.project(p).join(",")).join(" ") }, g);
}

function truckById(id) { return fleet && fleet.trucks.find((t) => String(t.id) === id); }

function showTip(id) {
  const truck = truckById(id), m = $("trucks").querySelector(`.truck[data-id="${id}"]`);
  if (!truck || !m) return hideTip();
  const tip = $("tip");
  const lines = [
    [t("tip_truck"), "Truck-" + truck.id + " · " + truck.route], ["VIN", truck.vin], [t("tip_waybill"), truck.waybill],
    [t("tip_driver"), truck.driver], [t("tip_speed"), truck.speed === null ? "—" : truck.speed.toFixed(1) + " km/h"],
    [t("tip_status"), truck.driver_status ? statusName(truck.driver_status) : "—"],
    [t("tip_leg"), truck.leg === "inbound" ? t("inbound") : t("outbound")], [t("tip_published"), truck.records_published],
  ];
  if (truck.offline !== undefined) {
    lines.push([t("tip_signal"), truck.offline ? t("no_signal", truck.records_buffered) : t("signal_ok")]);
  }
  if (truck.soc !== undefined) {  // a truck with dynamics
    lines.push(["SOC", truck.soc + "%"], [t("tip_odometer"), truck.odometer_km.toFixed(1) + " km"]);
  }
  tip.replaceChildren();
  lines.forEach(([k, v], i) => {
    const row = html("div", undefined, tip);
    html(i === 0 ? "b" : "span", i === 0 ? v : k + ": " + (v === null || v === undefined ? "—" : v), row);
  });
  const r = m.getBoundingClientRect(), box = $("map").getBoundingClientRect();
  tip.style.display = "block";
  let left = r.right - box.left + 8, top = r.top - box.top - 8;
  if (left + tip.offsetWidth > box.width - 4) left = r.left - box.left - tip.offsetWidth - 8;
  if (top + tip.offsetHeight > box.height - 4) top = box.height - tip.offsetHeight - 4;
  tip.style.left = Math.max(4, Math.min(left, box.width - tip.offsetWidth - 4)) + "px";
  tip.style.top = Math.max(4, top) + "px";
}

function hideTip() { $("tip").style.display = "none"; }

// A truck chosen on the map, in the table or in the alarm feed: marked in
// all of them.
function select(id, fromMap) {
  selected = id;
  for (const m of $("trucks").querySelectorAll(".truck")) m.classList.toggle("selected", m.dataset.id === id);
  for (const tr of $("rows").children) tr.classList.toggle("selected", tr.dataset.id === id);
  const row = $("rows").querySelector(`tr[data-id="${id}"]`);
  if (row && fromMap) {
    // Within the table only: the page itself stays where it is.
    const scroller = row.closest(".scroll"), r = row.getBoundingClientRect(), s = scroller.getBoundingClientRect();
    const header = scroller.querySelector("thead").getBoundingClientRect().height;
    if (r.top < s.top + header || r.bottom > s.bottom) scroller.scrollTop += r.top - s.top - s.height / 2;
  }
  drawTrail();
  showTip(id);
}

function row(dl, name, value, bad) {
  const dt = html("dt", name), dd = html("dd", value);
  if (bad) dd.className = "bad";
  dl.append(dt, dd);
}

// "3 天 4 小时 5 分", "4 小时 5 分", "5 分 6 秒", "6 秒".
function formatDuration(s) {
  s = Math.max(0, Math.round(s));
  const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60), sec = s % 60;
  if (d) return t("days", d, h, m);
  if (h) return t("hours", h, m);
  if (m) return t("minutes", m, sec);
  return t("seconds", sec);
}

function pill(target, kind, text) {
  target.replaceChildren();
  html("span", text, target).className = "pill " + kind;
}

function drawPanel() {
  const f = fleet;
  pill($("running"), f.is_running ? "ok" : "idle", f.is_running ? t("is_running") : (f.run ? t("starting") : t("not_running")));
  pill($("broker"), f.broker_connected ? "ok" : (f.run ? "bad" : "idle"), f.broker_connected ? t("connected") : t("not_connected"));
  showBanner(f.run && !f.broker_connected ? t("broker_lost") : "");
  $("multiplier").textContent = "×" + f.speed_multiplier;
  $("left").textContent = f.run ? formatDuration(f.run.time_left_seconds) : "—";
  for (const dd of document.querySelectorAll("#fleets dd")) dd.textContent = f.trucks_on_road[dd.dataset.road] ?? 0;
  const driving = f.trucks.filter((t) => t.phase === "driving").length;
  $("driving").textContent = driving;
  $("preparing").textContent = f.trucks.length - driving;
  const now = performance.now(), counts = f.messages_published;
  $("rates").replaceChildren(); $("totals").replaceChildren(); $("failures").replaceChildren();
  for (const topic of Object.keys(counts)) {
    let rate = "—";
    if (lastCounts && now > lastCounts.at) {
      rate = Math.max(0, (counts[topic] - (lastCounts.counts[topic] || 0)) / ((now - lastCounts.at) / 1000)).toFixed(1);
    }
    row($("rates"), topic, rate);
    row($("totals"), topic, counts[topic].toLocaleString());
    const failed = (f.messages_failed || {})[topic] || 0;
    row($("failures"), topic, failed.toLocaleString(), failed > 0);
  }
  lastCounts = { at: now, counts };
  const feed = $("alarms");
  feed.replaceChildren();
  for (const a of (f.recent_alarms || []).slice(0, 8)) {
    const li = html("li", undefined, feed);
    li.dataset.id = a.id;
    const what = html("span", undefined, li);
    const dot = html("span", undefined, what);
    dot.className = "swatch";
    dot.style.background = statusColours[a.status] || "var(--muted)";
    what.append("Truck-" + a.id + " " + statusName(a.status));
    html("span", t("ago", formatDuration(a.seconds_ago)), li);
    li.addEventListener("click", (e) => { e.stopPropagation(); select(String(a.id), true); });
  }
}

function showBanner(text) {
  $("banner").textContent = text;
  $("banner").style.display = text ? "block" : "none";
}

const sortValue = {
  id: (t) => t.id, route: (t) => t.route, phase: (t) => phaseKeys.indexOf(t.phase),
  speed: (t) => t.speed === null ? -1 : t.speed, driver_status: (t) => t.driver_status || "",
  records_published: (t) => t.records_published, seconds_since_update: (t) => t.seconds_since_update,
};
const tableRows = 200;  // drawn at most; the rest are counted

function drawTable() {
  const trucks = [...fleet.trucks];
  const value = sortValue[sortKey];
  trucks.sort((a, b) => {
    const x = value(a), y = value(b);
    const order = x < y ? -1 : x > y ? 1 : a.id - b.id;
    return sortDescending ? -order : order;
  });
  const body = $("rows");
  body.replaceChildren();
  for (const t of trucks.slice(0, tableRows)) {
    const tr = html("tr", undefined, body);
    tr.dataset.id = t.id;
    tr.classList.toggle("selected", String(t.id) === selected);
    tr.classList.toggle("offline", t.offline === true);
    html("td", "Truck-" + t.id, tr);
    const route = html("td", undefined, tr);
    const dot = html("span", undefined, route);
    dot.className = "swatch";
    dot.style.background = fleetColour(t.route);
    route.append(String(fleetNames().indexOf(t.route) + 1));
    route.title = t.route;
    const speed = t.speed === null ? "—" : t.speed.toFixed(1) + (t.soc !== undefined ? " · " + t.soc + "%" : "");
    for (const text of [phaseName(t.phase), speed,
                        t.driver_status ? statusName(t.driver_status) : "—", t.records_published.toLocaleString(),
                        formatDuration(t.seconds_since_update) + (lang === "zh" ? "前" : "")]) {
      html("td", text, tr);
    }
    tr.addEventListener("click", (e) => { e.stopPropagation(); select(String(t.id), false); });
  }
  $("shown").textContent = trucks.length > tableRows ? t("shown_some", tableRows, trucks.length) : t("shown_all", trucks.length);
  for (const th of document.querySelectorAll("#table th")) {
    th.classList.toggle("asc", th.dataset.key === sortKey && !sortDescending);
    th.classList.toggle("desc", th.dataset.key === sortKey && sortDescending);
  }
}

function drawLegend() {
  const legend = $("legend");
  legend.replaceChildren();
  for (const [status, colour] of Object.entries(statusColours)) {
    const item = html("span", undefined, legend);
    const ring = html("span", undefined, item);
    ring.className = "swatch ring";
    ring.style.borderColor = colour;
    item.append(statusName(status));
  }
}

// With an access token the page is opened as /map#token=<token>: the token
// stays in the browser (a fragment is never sent) and goes with every read
// and every control.
const token = new URLSearchParams(location.hash.slice(1)).get("token");
const readHeaders = token ? { "Authorization": "Bearer " + token } : {};
// Why the controls cannot act (no token, or a token refused); empty: they can.
let controlsBlocked = "";

async function getJson(path) {
  const r = await fetch(path, { cache: "no-store", headers: readHeaders });
  if (r.status === 401) blockControls(token ? t("bad_token") : t("no_token"));
  if (!r.ok) throw new Error(path + ": HTTP " + r.status);
  return r.json();
}

async function loadRoutes() {
  try {
    routes = await getJson("/routes");
    routesKey = fleet && fleet.run ? fleet.run.main_order_number + fleet.run.start_date_time : "";
    if (!fleetNames().some((r) => routes[r].points.length)) {
      $("empty").dataset.t = "no_routes";
      $("empty").textContent = t("no_routes");
    }
    drawRoutes();
    drawFleetCounts();
  } catch (e) {
    $("error").textContent = t("no_routes_read", e.message);
  }
}

async function poll() {
  try {
    fleet = await getJson("/fleet");
    $("error").textContent = "";
    if (controlsBlocked) blockControls("");
    // A new start reads the route files again.
    const key = fleet.run ? fleet.run.main_order_number + fleet.run.start_date_time : routesKey;
    if (!routes || key !== routesKey) await loadRoutes();
    noteTrails();
    drawPanel();
    $("svg").classList.remove("instant");
    drawTrucks();
    drawTable();
    if (!speedEdited) setSpeedFields(fleet.speed_multiplier);
  } catch (e) {
    $("error").textContent = t("no_service", e.message);
    showBanner(t("no_service", e.message));
  }
  setTimeout(poll, 1000);
}

// --- The controls: start, speed, stop. Each shows the service's reply as
// it comes, with its status; a button is disabled while its request is
// under way.

function pad2(n) { return String(n).padStart(2, "0"); }
// A local time stamp as a start takes it: "2006-01-02 15:04:05".
function stampOf(d) {
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
         `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}
function dateOfStamp(text) {
  const m = /^(\d{4})-(\d\d)-(\d\d) (\d\d?):(\d\d):(\d\d)/.exec(text.trim());
  return m ? new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) : null;
}

// Defaults: a run from now for a day, under an order number of this minute.
function fillStartDefaults() {
  const form = $("startForm"), now = new Date();
  form.main_order_number.value = `MO${now.getFullYear()}${pad2(now.getMonth() + 1)}${pad2(now.getDate())}` +
                                 `${pad2(now.getHours())}${pad2(now.getMinutes())}`;
  form.start_date_time.value = stampOf(now);
  form.end_date_time.value = stampOf(new Date(now.getTime() + 86400 * 1000));
}

// A field per fleet for its own count; left empty, the fleet has the run's.
function drawFleetCounts() {
  const box = $("fleetCounts");
  const kept = Object.fromEntries([...box.querySelectorAll("input")].map((i) => [i.dataset.fleet, i.value]));
  box.replaceChildren();
  if (fleetNames().length < 2) return;
  for (const name of fleetNames()) {
    const label = html("label", undefined, box);
    html("span", t("f_fleet", routes[name].name || name), label);
    const input = html("input", undefined, label);
    Object.assign(input, { type: "number", min: 0, step: 1, placeholder: "—", value: kept[name] || "" });
    input.dataset.fleet = name;
  }
}

async function loadScenarios() {
  const select = $("scenario");
  try {
    const list = (await getJson("/scenarios")).scenarios || [];
    for (const s of list) {
      const option = html("option", s.error ? s.name + " ✕" : s.name, select);
      option.value = s.name;
      option.disabled = Boolean(s.error);
      option.title = s.error || (s.keys || []).join(", ");
    }
  } catch (e) {
    // The picker stays with "none"; the reason is on the page already.
  }
}

function showReply(status, text, kind) {
  const reply = $("reply");
  reply.replaceChildren();
  reply.className = kind || (status >= 200 && status < 300 ? "ok" : "bad");
  if (status) html("span", String(status), reply).className = "code";
  reply.append(text);
}

function blockControls(reason) {
  controlsBlocked = reason;
  for (const b of document.querySelectorAll("#console button")) b.disabled = Boolean(reason) || b.dataset.busy === "1";
  if (reason) showReply(0, reason, "bad");
  else if ($("reply").textContent === t("no_token") || $("reply").textContent === t("bad_token")) showReply(0, "", "ok");
}

// Sends a control request with the token; shows its reply. `waiting` is
// shown while it is under way instead of "sending".
async function control(button, path, body, waiting) {
  if (controlsBlocked) { showReply(0, controlsBlocked, "bad"); return null; }
  button.dataset.busy = "1";
  button.disabled = true;
  showReply(0, waiting || t("sending"), "waiting");
  try {
    const headers = Object.assign({}, readHeaders);
    if (body !== undefined) headers["Content-Type"] = "application/json";
    const r = await fetch(path, { method: "POST", headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await r.text();
    showReply(r.status, text.trim());
    if (r.status === 401) blockControls(token ? t("bad_token") : t("no_token"));
    return r;
  } catch (e) {
    showReply(0, t("no_reply", e.message), "bad");
    return null;
  } finally {
    delete button.dataset.busy;
    button.disabled = Boolean(controlsBlocked);
  }
}

function numberField(input) {
  const value = Number(input.value);
  if (input.value.trim() === "" || !isFinite(value)) throw new Error(t("bad_number", input.previousElementSibling.textContent));
  return value;
}

$("startForm").addEventListener("submit", (e) => {
  e.preventDefault();
  const form = e.target;
  let body;
  try {
    body = {
      main_order_number: form.main_order_number.value.trim(),
      start_date_time: form.start_date_time.value.trim(),
      end_date_time: form.end_date_time.value.trim(),
      frequency: numberField(form.frequency),
      load_weight: numberField(form.load_weight),
      truck_count: numberField(form.truck_count),
      coal_pickup_order: form.coal_pickup_order.value.trim(),
    };
  } catch (error) {
    showReply(0, error.message, "bad");
    return;
  }
  const fleets = {};
  for (const input of $("fleetCounts").querySelectorAll("input")) {
    if (input.value.trim() !== "") fleets[input.dataset.fleet] = Number(input.value);
  }
  if (Object.keys(fleets).length) body.fleets = fleets;
  if (form.scenario.value) body.scenario = form.scenario.value;
  // A start time ahead holds the request until then (divided by the multiplier).
  const at = dateOfStamp(body.start_date_time), multiplier = fleet ? fleet.speed_multiplier : 1;
  const ahead = at ? (at.getTime() - Date.now()) / 1000 / (multiplier || 1) : 0;
  const waiting = ahead > 1 ? t("waiting_start", body.start_date_time, formatDuration(ahead)) : undefined;
  control($("startButton"), "/start", body, waiting);
});
$("stopButton").addEventListener("click", () => control($("stopButton"), "/stop"));

// The slider runs on a log scale from 0.1 to 1000; the field takes any value.
let speedEdited = false;
function setSpeedFields(multiplier) {
  $("speedValue").value = multiplier;
  $("speedSlider").value = Math.log10(Math.min(Math.max(multiplier, 0.1), 1000));
}
$("speedSlider").addEventListener("input", (e) => {
  const v = Math.pow(10, Number(e.target.value));
  $("speedValue").value = v >= 10 ? Math.round(v) : Number(v.toPrecision(2));
  speedEdited = true;
});
$("speedValue").addEventListener("input", () => {
  const v = Number($("speedValue").value);
  if (v > 0) $("speedSlider").value = Math.log10(Math.min(Math.max(v, 0.1), 1000));
  speedEdited = true;
});
$("speedButton").addEventListener("click", async () => {
  const multiplier = Number($("speedValue").value);
  if (!(multiplier >= 0.1 && multiplier <= 1000)) { showReply(0, t("bad_speed"), "bad"); return; }
  const r = await control($("speedButton"), "/setSpeed", { multiplier });
  if (r && r.ok) speedEdited = false;
});

// --- Zoom and pan: the wheel, a drag, two fingers, the buttons.

let dragged = false;  // a drag is no click
function zoomAt(x, y, factor) {
  const k = Math.min(Math.max(zoom.k * factor, 1), maxZoom);
  const f = k / zoom.k;
  zoom.x = x - (x - zoom.x) * f;
  zoom.y = y - (y - zoom.y) * f;
  zoom.k = k;
  if (k === 1) { zoom.x = 0; zoom.y = 0; }
  redrawZoomed();
}
function panBy(dx, dy) {
  if (zoom.k === 1) return;
  zoom.x += dx; zoom.y += dy;
  redrawZoomed();
}
function redrawZoomed() {
  if (!routes) return;
  $("svg").classList.add("instant");  // markers go where they are at once, not in a second
  drawRoutes();
}
function mapPoint(e) {
  const box = $("map").getBoundingClientRect();
  return [e.clientX - box.left, e.clientY - box.top];
}
const svg = $("svg");
svg.addEventListener("wheel", (e) => {
  e.preventDefault();
  const [x, y] = mapPoint(e);
  zoomAt(x, y, Math.exp(-Math.max(-500, Math.min(500, e.deltaY)) * 0.002));
}, { passive: false });
const pointers = new Map();  // pointer id -> its last [x, y]
svg.addEventListener("pointerdown", (e) => {
  pointers.set(e.pointerId, mapPoint(e));
  dragged = false;
  if (e.target.closest && e.target.closest(".truck, .cluster")) return;  // a click on a marker
  svg.setPointerCapture(e.pointerId);
  svg.classList.add("dragging");
});
svg.addEventListener("pointermove", (e) => {
  if (!pointers.has(e.pointerId)) return;
  const [x, y] = mapPoint(e), [px, py] = pointers.get(e.pointerId);
  if (pointers.size === 2) {
    // Pinch: the distance between the fingers scales, their middle moves.
    const [other] = [...pointers.entries()].filter(([id]) => id !== e.pointerId).map(([, p]) => p);
    const before = Math.hypot(px - other[0], py - other[1]), after = Math.hypot(x - other[0], y - other[1]);
    pointers.set(e.pointerId, [x, y]);
    if (before > 0 && after > 0) zoomAt((x + other[0]) / 2, (y + other[1]) / 2, after / before);
    dragged = true;
    return;
  }
  pointers.set(e.pointerId, [x, y]);
  if (Math.abs(x - px) + Math.abs(y - py) > 0) {
    if (svg.hasPointerCapture(e.pointerId)) panBy(x - px, y - py);
    dragged = dragged || Math.abs(x - px) + Math.abs(y - py) > 3;
  }
});
for (const type of ["pointerup", "pointercancel"]) {
  svg.addEventListener(type, (e) => {
    pointers.delete(e.pointerId);
    if (!pointers.size) svg.classList.remove("dragging");
  });
}
function mapMiddle() { const b = $("map").getBoundingClientRect(); return [b.width / 2, b.height / 2]; }
$("zoomIn").addEventListener("click", (e) => { e.stopPropagation(); zoomAt(...mapMiddle(), 2); });
$("zoomOut").addEventListener("click", (e) => { e.stopPropagation(); zoomAt(...mapMiddle(), 0.5); });
$("zoomReset").addEventListener("click", (e) => { e.stopPropagation(); zoom.k = 1; zoom.x = 0; zoom.y = 0; redrawZoomed(); });

// --- The language of the page's own texts.

function applyLanguage() {
  document.documentElement.lang = lang === "en" ? "en" : "zh-CN";
  for (const e of document.querySelectorAll("[data-t]")) e.textContent = t(e.dataset.t);
  for (const e of document.querySelectorAll("[data-t-title]")) e.title = t(e.dataset.tTitle);
  for (const b of document.querySelectorAll("#language button")) b.classList.toggle("active", b.dataset.lang === lang);
  document.title = t("title") + " · DevUviviService";
  drawLegend();
  if (routes) { drawRoutes(); drawFleetCounts(); }
  if (fleet) { drawPanel(); drawTable(); }
  if (controlsBlocked) blockControls(token ? t("bad_token") : t("no_token"));
}
for (const b of document.querySelectorAll("#language button")) {
  b.addEventListener("click", (e) => {
    e.stopPropagation();
    lang = b.dataset.lang;
    localStorage.setItem("uvivi.lang", lang);
    applyLanguage();
  });
}

for (const th of document.querySelectorAll("#table th")) {
  th.addEventListener("click", () => {
    if (sortKey === th.dataset.key) { sortDescending = !sortDescending; } else { sortKey = th.dataset.key; sortDescending = false; }
    if (fleet) drawTable();
  });
}
window.addEventListener("resize", () => { if (routes) drawRoutes(); });
document.addEventListener("click", (e) => {
  if (dragged) { dragged = false; return; }
  if (e.target.closest && e.target.closest("#console, #zoom, #language")) return;  // the controls
  selected = null; hideTip(); drawTrail();
  for (const m of $("trucks").querySelectorAll(".truck")) m.classList.remove("selected");
  for (const tr of $("rows").children) tr.classList.remove("selected");
});
fillStartDefaults();
applyLanguage();
loadScenarios();
poll();
