// Quorvel's control page. Everything it shows comes from the service's
// status (relayed by quorvel-web at about five replies a second); a tap sends
// an action and the page waits for the status to show its effect. Inputs and
// outputs are counted from 1, as the track files name them. The channel
// count, the actions and the modes come from the schema the build writes from
// the service's and the companion's own tables.
import { CHANNELS, ACTIONS, REC, PLAY, PLAYER_HAS_FILE } from './schema.js';

(() => {
  const PEAK_HOLD_MS = 1500;
  const PEAK_FALL_PER_S = 0.5;  // of the bar's height
  const CLIP_HOLD_MS = 3000;

  const $ = (id) => document.getElementById(id);

  // What the latest messages said, and the page's own choices.
  const view = {
    status: null,
    list: { length: null, complete: false, entries: [] },
    chosenEntry: null,    // the media list entry the Open button acts on
    takes: [],            // every take on the disk, the newest first
    chosenTake: null,     // the name of the take the Recordings view acts on
    pendingSeek: null,    // a position asked for before the chosen take plays
    seeking: false,       // the slider is held: it shows the finger, not the status
    answering: false,
    lastStatusAt: 0,
    listening: false,
  };

  // Figures for the tests and the benchmark: update latency from a status
  // reply's arrival at quorvel-web to the frame after its meters were drawn,
  // and the monitor audio that reached the page.
  const stats = {
    statuses: 0,
    latencies: [],
    audioBlocks: 0,
    audioPeak: 0,
    outputPeak() { return monitor.outputPeak(); },
  };
  window.quorvelStats = stats;

  // ---------------------------------------------------------------------
  // Formatting.
  function clock(seconds) {
    const s = Math.max(0, Math.floor(seconds || 0));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    return `${h}:${String(m).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
  }
  function duration(seconds) {
    if (seconds === null || seconds === undefined) return '—';
    const m = Math.floor(seconds / 60);
    if (m < 60) return `${m} min`;
    return `${Math.floor(m / 60)} h ${m % 60} min`;
  }
  function space(mib) {
    if (mib === null || mib === undefined) return 'free space unknown';
    return mib < 1024 ? `${mib} MiB free` : `${(mib / 1024).toFixed(1)} GiB free`;
  }
  function channelList(list) {
    if (!list.length) return 'none';
    const parts = [];
    for (let i = 0; i < list.length; i++) {
      let j = i;
      while (j + 1 < list.length && list[j + 1] === list[j] + 1) j++;
      parts.push(j > i ? `${list[i]}–${list[j]}` : `${list[i]}`);
      i = j;
    }
    return parts.join(', ');
  }
  // Audio lost, as quorvel-ctl says it: "2.3 s", "1 min 5 s", "1 h 2 min".
  function lostTime(ms) {
    if (!ms) return '0 s';
    const s = Math.floor(ms / 1000);
    if (s < 60) return `${(ms / 1000).toFixed(1)} s`;
    if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
    return `${Math.floor(s / 3600)} h ${Math.floor(s / 60) % 60} min`;
  }
  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  // ---------------------------------------------------------------------
  // The WebSocket to quorvel-web.
  let socket = null;
  function connect() {
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    socket = new WebSocket(scheme + location.host + '/ws');
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => {
      if (view.listening) send('listen on');
    };
    socket.onmessage = (e) => {
      if (typeof e.data !== 'string') return monitor.block(e.data);
      let m;
      try { m = JSON.parse(e.data); } catch (err) { return; }
      onMessage(m);
    };
    socket.onclose = () => {
      view.answering = false;
      showStale(true);
      showLink('bad', 'no connection to the board — retrying');
      setTimeout(connect, 1500);
    };
  }
  function send(action) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(action);
    else toast('Not connected to the board');
  }

  function onMessage(m) {
    switch (m.t) {
      case 'hello':
        showLink('wait', 'waiting for the service…');
        explain(m.words || {});
        break;
      case 'status':
        if (!view.answering) showLink('ok', 'connected');
        view.answering = true;
        view.lastStatusAt = performance.now();
        showStale(false);
        view.status = m;
        stats.statuses++;
        schedulePaint();
        break;
      case 'list':
        view.list = m;
        paintList();
        break;
      case 'link':
        view.answering = m.answering;
        if (m.answering) showLink('ok', 'connected');
        else showLink('bad', 'the service does not answer');
        showStale(!m.answering);
        break;
      case 'listen':
        break;
      case 'refused':
        toast(`Refused: ${m.why}`, 'refused');
        break;
      case 'ignored':
        // The board's reason, in quorvel-ctl's words.
        toast(`Ignored: ${m.command}: ${m.why}`, 'refused');
        break;
    }
  }

  // Each control's tooltip: the command word it sends and what that does,
  // from the service's own table (quorvel-ctl send --help shows the same).
  function explain(words) {
    for (const el of document.querySelectorAll('[data-word]')) {
      const help = words[el.dataset.word];
      if (help) el.title = `${el.dataset.word}: ${help}`;
    }
    const arm = words.rec_toggle_N;
    if (arm) inputs.forEach((m, i) => { m.el.title = `Input ${i + 1}: rec_toggle_${i}: ${arm}`; });
  }

  // A board that has gone silent looks it: meters and controls grey out
  // (taps still go, and the companion says why nothing happens).
  function showStale(stale) {
    if (document.body.classList.contains('stale') === stale) return;
    document.body.classList.toggle('stale', stale);
    $('stale').hidden = !stale;
  }
  // No status for this long, whatever the companion says (its link may be the
  // silent part): five replies missed.
  const STALE_AFTER_MS = 1200;
  setInterval(() => {
    if (view.status && performance.now() - view.lastStatusAt > STALE_AFTER_MS) showStale(true);
  }, 200);

  function showLink(kind, text) {
    const el = $('link');
    el.className = `link ${kind}`;
    setText(el, text);
  }

  let toastTimer = 0;
  function toast(text, kind = '') {
    const el = $('toast');
    el.textContent = text;
    el.className = 'toast' + (kind ? ' ' + kind : '');
    el.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { el.hidden = true; }, 4000);
  }

  // ---------------------------------------------------------------------
  // Meters: built once, updated in place.
  // A bank whose container names an action (the inputs: arm) sends it with
  // the channel tapped.
  function makeBank(container, count) {
    const action = container.dataset.action;
    const tappable = action !== undefined;
    const meters = [];
    for (let c = 1; c <= count; c++) {
      const el = document.createElement(tappable ? 'button' : 'div');
      el.className = 'meter';
      if (tappable) {
        el.type = 'button';
        el.title = `Input ${c}: tap to arm or disarm`;
        el.addEventListener('click', () => send(`${action} ${c}`));
      }
      el.innerHTML = '<div class="bar"><div class="cover"></div><div class="peak"></div>' +
        '<div class="clip"></div></div><div class="num"></div>';
      el.querySelector('.num').textContent = String(c);
      container.appendChild(el);
      meters.push({
        el,
        cover: el.querySelector('.cover'),
        peak: el.querySelector('.peak'),
        level: -1,
        hold: 0,
        holdAt: 0,
        clipUntil: 0,
        classes: '',
      });
    }
    return meters;
  }
  const inputs = makeBank($('inputs'), CHANNELS);
  const outputs = makeBank($('outputs'), CHANNELS);

  function paintBank(meters, levels, clipped, marks, now, dt) {
    const clip = new Set(clipped);
    for (let i = 0; i < meters.length; i++) {
      const m = meters[i];
      const level = levels[i] || 0;
      if (level !== m.level) {
        m.cover.style.transform = `scaleY(${(1 - level).toFixed(3)})`;
        m.level = level;
      }
      if (level >= m.hold) {
        m.hold = level;
        m.holdAt = now;
      } else if (now - m.holdAt > PEAK_HOLD_MS) {
        m.hold = Math.max(level, m.hold - PEAK_FALL_PER_S * dt);
      }
      m.peak.style.bottom = `calc(${(m.hold * 100).toFixed(1)}% - 2px)`;
      m.peak.style.opacity = m.hold > 0.01 ? '1' : '0';
      if (clip.has(i + 1)) m.clipUntil = now + CLIP_HOLD_MS;
      const classes = 'meter' + (now < m.clipUntil ? ' clipped' : '') + (marks[i] || '');
      if (classes !== m.classes) {
        m.el.className = classes;
        m.classes = classes;
      }
    }
  }

  // ---------------------------------------------------------------------
  // Painting the status, once per animation frame at most.
  let paintPending = false;
  let lastPaint = 0;
  function schedulePaint() {
    if (paintPending) return;
    paintPending = true;
    requestAnimationFrame(paint);
  }

  function paint() {
    paintPending = false;
    const s = view.status;
    if (!s) return;
    const now = performance.now();
    const dt = lastPaint ? Math.min(1, (now - lastPaint) / 1000) : 0;
    lastPaint = now;

    const armed = new Set(s.armed);
    const inMarks = [];
    const outMarks = [];
    for (let c = 1; c <= CHANNELS; c++) {
      let mark = armed.has(c) ? ' armed' : '';
      const heard = s.monitor.mono !== null ? s.monitor.mono === c
        : s.monitor.left === c || s.monitor.right === c;
      if (heard) mark += ' monitored';
      inMarks.push(mark);
      outMarks.push(s.outputs.left === c || s.outputs.right === c ? ' routed' : '');
    }
    paintBank(inputs, s.in, s.inClip, inMarks, now, dt);
    paintBank(outputs, s.out, s.outClip, outMarks, now, dt);

    setText($('fact-rate'), s.rate ? `${(s.rate / 1000).toFixed(1)} kHz` : 'no rate');
    setText($('fact-space'), space(s.spaceMiB));
    const lost = $('fact-lost');
    setText(lost, `${s.lost} lost · lost ${lostTime(s.lostMs)}`);
    lost.className = 'lost' + (s.lost || s.lostMs ? ' some' : '');

    paintRecorder(s);
    if (lastRecmode !== s.recmode)
      fetchTakes(lastRecmode === REC.recording && s.recmode !== REC.recording);
    lastRecmode = s.recmode;
    paintRecordings(s);
    paintMedia(s);
    paintMonitor(s);
    paintBoard(s);

    // The frame after this one has put the meters on the screen.
    const at = s.at;
    requestAnimationFrame(() => {
      const latency = performance.timeOrigin + performance.now() - at;
      stats.latencies.push(latency);
      if (stats.latencies.length > 1000) stats.latencies.shift();
    });
  }

  function paintRecorder(s) {
    const recording = s.recmode === REC.recording;
    const playing = s.recmode === REC.playing;
    const state = $('rec-state');
    setText(state, recording ? 'recording' : playing ? 'playing a recording' : 'stopped');
    state.className = 'state' + (recording ? ' recording' : playing ? ' playing' : '');
    setText($('rec-time'), clock(recording ? s.recPosition : 0));
    setText($('rec-name'), recording ? s.recording : 'not recording');
    setText($('armed-list'), channelList(s.armed));
    setText($('rec-left'), s.recordLeft === null ? '— (no input armed)' : duration(s.recordLeft));
    const btn = $('btn-record');
    btn.classList.toggle('on', recording);
    setText(btn, recording ? '● Recording' : '● Record');
    $('btn-arm-all').disabled = recording;
  }

  // The take the service plays: the one its status names.
  function playingTake(s) {
    return s.recmode === REC.playing && s.selected ? s.selected.name : null;
  }
  function paintRecordings(s) {
    const take = view.takes.find((k) => k.name === view.chosenTake) || null;
    const index = take ? view.takes.indexOf(take) : -1;
    const playing = take !== null && playingTake(s) === take.name;
    setText($('sel-number'), take ? `take ${index + 1} of ${view.takes.length}`
      : view.takes.length ? `${view.takes.length} takes` : '—');
    setText($('sel-name'), take ? take.name : 'no recording');
    setText($('sel-length'), take ? `${take.start} · ${clock(take.seconds)} · ` +
      `inputs ${channelList(take.tracks.map((k) => k.input))} · ${size(take.bytes)}` : '');
    const length = take ? Math.floor(take.seconds) : 0;
    const position = playing ? s.recPosition : 0;
    const seek = $('seek');
    const max = Math.max(length, Math.ceil(position));
    if (String(max) !== seek.max) seek.max = String(max);
    if (!view.seeking && view.pendingSeek === null) seek.value = String(Math.floor(position));
    seek.disabled = !take || s.recmode === REC.recording;
    setText($('rec-pos'), clock(view.seeking ? Number(seek.value) : position));
    setText($('rec-len'), clock(length));
    $('btn-rec-play').classList.toggle('on', playing);
    $('btn-rec-play').disabled = !take;
    // A seek asked for before the take played goes once it plays.
    if (playing && view.pendingSeek !== null) {
      send(`seek ${view.pendingSeek}`);
      view.pendingSeek = null;
    }
    for (const li of $('takes').children)
      li.classList.toggle('current', li.dataset.name === playingTake(s));
  }

  function size(bytes) {
    if (bytes < 1e6) return `${Math.round(bytes / 1e3)} kB`;
    if (bytes < 1e9) return `${(bytes / 1e6).toFixed(1)} MB`;
    return `${(bytes / 1e9).toFixed(2)} GB`;
  }

  // The takes, as quorvel-web reads them from the disk: again every few
  // seconds, and at once when a recording stops (the one just recorded is
  // then chosen).
  let lastRecmode = null;
  let takesFetch = null;
  function fetchTakes(chooseNewest) {
    if (takesFetch) return;
    takesFetch = fetch('/takes.json', { cache: 'no-store' })
      .then((r) => (r.ok ? r.json() : null))
      .then((m) => {
        if (!m) return;
        view.takes = m.takes;
        const known = view.takes.some((k) => k.name === view.chosenTake);
        if ((chooseNewest || !known) && view.takes.length) chooseTake(view.takes[0].name);
        else if (!view.takes.length) chooseTake(null);
        paintTakes();
      })
      .catch(() => {})
      .finally(() => { takesFetch = null; });
  }
  setInterval(() => fetchTakes(false), 5000);

  function paintTakes() {
    const ul = $('takes');
    ul.textContent = '';
    for (const k of view.takes) {
      const li = document.createElement('li');
      li.dataset.name = k.name;
      li.innerHTML = '<span class="take-start"></span><span class="take-facts"></span>';
      li.querySelector('.take-start').textContent = k.start;
      li.querySelector('.take-facts').textContent =
        `${clock(k.seconds)} · inputs ${channelList(k.tracks.map((t) => t.input))} · ${size(k.bytes)}`;
      li.classList.toggle('chosen', k.name === view.chosenTake);
      li.addEventListener('click', () => chooseTake(k.name));
      ul.appendChild(li);
    }
    if (!view.takes.length) {
      const li = document.createElement('li');
      li.className = 'empty';
      li.textContent = 'No takes on the disk yet.';
      ul.appendChild(li);
    }
    setText($('takes-count'), view.takes.length === 1 ? '1 take' : `${view.takes.length} takes`);
    if (view.status) paintRecordings(view.status);
  }

  function chooseTake(name) {
    if (name !== view.chosenTake) view.pendingSeek = null;
    view.chosenTake = name;
    for (const li of $('takes').children) li.classList.toggle('chosen', li.dataset.name === name);
    const take = view.takes.find((k) => k.name === name);
    const archive = $('take-archive');
    archive.classList.toggle('off', !take);
    archive.href = take ? `/takes/${take.archive}` : '#';
    const links = $('take-tracks');
    links.textContent = '';
    for (const t of take ? take.tracks : []) {
      const a = document.createElement('a');
      a.href = `/takes/${t.file}`;
      a.download = t.file;
      a.textContent = `⬇ Input ${t.input} (.wav)`;
      links.appendChild(a);
    }
    if (view.status) paintRecordings(view.status);
  }

  const HAS_FILE = new Set(PLAYER_HAS_FILE);
  function paintMedia(s) {
    const state = $('media-state');
    setText(state, s.playState);
    const sounding = s.playmode === PLAY.playing || s.playmode === PLAY.playingCued;
    state.className = 'state' + (sounding ? ' playing' : '');
    const playing = HAS_FILE.has(s.playmode);
    setText($('media-pos'), playing ? clock(s.playPosition) : '');
    const entry = view.list.entries.find((e) => e.i === s.file);
    setText($('media-playing'), playing && entry ? entry.name : '');
    setSelect($('out-left'), s.outputs.left);
    setSelect($('out-right'), s.outputs.right);
    markCurrent(playing ? s.file : -1);
  }

  function paintMonitor(s) {
    const mono = s.monitor.mono !== null;
    $('mon-pair').checked = !mono;
    $('mon-mono').checked = mono;
    setSelect($('mon-left'), s.monitor.left);
    setSelect($('mon-right'), s.monitor.right);
    if (mono) setSelect($('mon-one'), s.monitor.mono);
    setText($('mon-state'), mono ? `The board monitors input ${s.monitor.mono} on both sides.`
      : `The board monitors input ${s.monitor.left} left and ${s.monitor.right} right.`);
  }

  function paintBoard(s) {
    setText($('update-state'), s.update ? `${s.update} %` : 'none running');
    setText($('lost-count'), String(s.lost));
    setText($('lost-time'), `lost ${lostTime(s.lostMs)}`);
  }

  // ---------------------------------------------------------------------
  // The media list, as the paging has delivered it.
  // Entries are kept by index and changed in place, so that a tap is never
  // lost to a list drawn anew while the paging delivers it.
  function paintList() {
    const ul = $('media-list');
    const list = view.list;
    const rows = new Map();
    for (const li of [...ul.children]) {
      if (li.dataset.index === undefined) li.remove();
      else rows.set(li.dataset.index, li);
    }
    const wanted = new Set(list.entries.map((e) => String(e.i)));
    for (const [index, li] of rows) {
      if (!wanted.has(index)) {
        li.remove();
        rows.delete(index);
      }
    }
    let before = ul.firstChild;
    for (const e of list.entries) {
      let li = rows.get(String(e.i));
      if (!li) {
        li = document.createElement('li');
        li.dataset.index = String(e.i);
        li.innerHTML = '<span class="icon"></span><span class="file-name"></span><span class="len"></span>';
        li.addEventListener('click', () => choose(e.i));
        li.addEventListener('dblclick', () => send(`media-open ${e.i}`));
        ul.insertBefore(li, before);
      } else if (li !== before) {
        ul.insertBefore(li, before);
      }
      before = li.nextSibling;
      setText(li.querySelector('.icon'), e.kind === 'folder' ? '▸' : '♪');
      setText(li.querySelector('.file-name'), e.kind === 'folder' ? e.name + '/' : e.name);
      setText(li.querySelector('.len'), e.seconds !== null ? clock(e.seconds)
        : e.kind === 'folder' ? '' : e.kind === 'other' ? '?' : '…');
      li.classList.toggle('chosen', e.i === view.chosenEntry);
    }
    if (!list.entries.length) {
      const li = document.createElement('li');
      li.className = 'empty';
      li.textContent = list.length === 0 ? 'The folder holds no folders or audio files.'
        : 'Reading the list…';
      ul.appendChild(li);
    }
    const count = list.length === null ? `${list.entries.length} so far`
      : list.complete ? (list.length === 1 ? '1 entry' : `${list.length} entries`)
        : `${list.entries.length} of ${list.length}`;
    setText($('media-count'), count);
    if (view.chosenEntry !== null && !wanted.has(String(view.chosenEntry))) choose(null);
    if (view.status) markCurrent(HAS_FILE.has(view.status.playmode) ? view.status.file : -1);
  }

  function choose(index) {
    view.chosenEntry = index;
    for (const li of $('media-list').children)
      li.classList.toggle('chosen', li.dataset.index === String(index));
    $('btn-media-open').disabled = index === null;
  }

  function markCurrent(index) {
    for (const li of $('media-list').children)
      li.classList.toggle('current', li.dataset.index === String(index));
  }

  // ---------------------------------------------------------------------
  // Selects of inputs and outputs, counted from 1.
  function fillChannels(select, label) {
    for (let c = 1; c <= CHANNELS; c++) {
      const o = document.createElement('option');
      o.value = String(c);
      o.textContent = `${label} ${c}`;
      select.appendChild(o);
    }
  }
  function setSelect(select, value) {
    if (document.activeElement === select) return;
    if (select.value !== String(value)) select.value = String(value);
  }
  fillChannels($('out-left'), 'Output');
  fillChannels($('out-right'), 'Output');
  fillChannels($('mon-left'), 'Input');
  fillChannels($('mon-right'), 'Input');
  fillChannels($('mon-one'), 'Input');

  // ---------------------------------------------------------------------
  // Listening in the browser: the monitor stream's blocks (2048 frames of
  // 16-bit stereo at the status rate) played one after another.
  const monitor = (() => {
    let ctx = null;
    let gain = null;
    let analyser = null;
    let next = 0;
    const LEAD_S = 0.15;      // what is queued ahead of the speaker
    const MAX_LEAD_S = 0.6;   // beyond this, blocks are dropped to keep up

    function start(rate) {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      if (!Ctx) return toast('This browser cannot play audio');
      try { ctx = new Ctx({ sampleRate: rate }); } catch (err) { ctx = new Ctx(); }
      gain = ctx.createGain();
      gain.gain.value = Number($('volume').value);
      analyser = ctx.createAnalyser();
      analyser.fftSize = 2048;
      gain.connect(analyser);
      analyser.connect(ctx.destination);
      next = 0;
      ctx.resume();
    }
    function stop() {
      if (ctx) ctx.close();
      ctx = null;
    }
    function block(buffer) {
      if (!ctx || !view.status) return;
      const frames = buffer.byteLength / 4;
      const data = new DataView(buffer);
      const audio = ctx.createBuffer(2, frames, view.status.rate || ctx.sampleRate);
      const left = audio.getChannelData(0);
      const right = audio.getChannelData(1);
      let peak = 0;
      for (let f = 0; f < frames; f++) {
        const l = data.getInt16(4 * f, true) / 32768;
        const r = data.getInt16(4 * f + 2, true) / 32768;
        left[f] = l;
        right[f] = r;
        peak = Math.max(peak, Math.abs(l), Math.abs(r));
      }
      stats.audioBlocks++;
      stats.audioPeak = Math.max(stats.audioPeak * 0.9, peak);
      const now = ctx.currentTime;
      if (next < now) next = now + LEAD_S;
      if (next - now > MAX_LEAD_S) return;
      const src = ctx.createBufferSource();
      src.buffer = audio;
      src.connect(gain);
      src.start(next);
      next += audio.duration;
    }
    function outputPeak() {
      if (!analyser) return 0;
      const samples = new Float32Array(analyser.fftSize);
      analyser.getFloatTimeDomainData(samples);
      let peak = 0;
      for (const v of samples) peak = Math.max(peak, Math.abs(v));
      return peak;
    }
    function volume(v) {
      if (gain) gain.gain.value = v;
    }
    return { start, stop, block, outputPeak, volume, running: () => ctx !== null };
  })();

  function toggleListen() {
    if (!view.listening) {
      if (!view.status || !view.status.rate) return toast('The service reports no sample rate yet');
      monitor.start(view.status.rate);
      view.listening = true;
      send('listen on');
    } else {
      view.listening = false;
      send('listen off');
      monitor.stop();
    }
    const btn = $('btn-listen');
    btn.classList.toggle('on', view.listening);
    setText(btn, view.listening ? '■ Stop listening' : '♪ Listen in this browser');
  }

  let lastBlocks = 0;
  setInterval(() => {
    const el = $('listen-state');
    if (!view.listening) return setText(el, '');
    const arriving = stats.audioBlocks !== lastBlocks;
    lastBlocks = stats.audioBlocks;
    setText(el, arriving ? 'Listening: the stream arrives.'
      : 'Waiting for the monitor stream (the app may have it)…');
  }, 1000);

  // ---------------------------------------------------------------------
  // Confirmation for what cannot be undone from here.
  let confirmed = null;
  function confirmThen(text, action) {
    const dialog = $('confirm');
    $('confirm-text').textContent = text;
    confirmed = action;
    dialog.showModal();
  }
  $('confirm-ok').addEventListener('click', () => {
    $('confirm').close();
    if (confirmed) send(confirmed);
    confirmed = null;
  });
  $('confirm-cancel').addEventListener('click', () => {
    $('confirm').close();
    confirmed = null;
  });

  // ---------------------------------------------------------------------
  // The controls. Each names its action in index.html (data-action); a button
  // sends it as it stands (after asking, when it says data-confirm), a select
  // sends it with its value, and those below say what else they send.
  const seek = $('seek');
  function sendPair() { send(`monitor-pair ${$('mon-left').value} ${$('mon-right').value}`); }
  function sendMono() { send(`monitor-mono ${$('mon-one').value}`); }
  const controls = {
    // The meters of the inputs, tapped (makeBank).
    'arm': () => {},
    // Cue acts on the entry chosen in the list, as Open does (else on the player's own).
    'media-cue': (el) => el.addEventListener('click', () => {
      send(view.chosenEntry !== null ? `media-cue ${view.chosenEntry}` : 'media-cue');
    }),
    'media-open': (el) => el.addEventListener('click', () => {
      if (view.chosenEntry !== null) send(`media-open ${view.chosenEntry}`);
    }),
    'take-play': (el) => el.addEventListener('click', () => {
      if (view.chosenTake) send(`take-play ${view.chosenTake}`);
    }),
    'seek': (el) => {
      el.addEventListener('input', () => {
        view.seeking = true;
        setText($('rec-pos'), clock(Number(seek.value)));
      });
      el.addEventListener('change', () => {
        view.seeking = false;
        // The chosen take is played first when another (or none) plays.
        if (view.status && playingTake(view.status) === view.chosenTake) {
          send(`seek ${seek.value}`);
        } else if (view.chosenTake) {
          view.pendingSeek = Number(seek.value);
          send(`take-play ${view.chosenTake}`);
        }
      });
    },
    'monitor-pair': (el) => el.addEventListener('change', sendPair),
    'monitor-mono': (el) => el.addEventListener('change', sendMono),
    'clock': (el) => el.addEventListener('click', () => {
      const d = new Date();
      send(`clock ${d.getFullYear()} ${d.getMonth() + 1} ${d.getDate()} ${d.getHours()} ` +
        `${d.getMinutes()} ${d.getSeconds()}`);
      toast(`Sent this browser's time to the board: ${d.toLocaleString()}`);
    }),
    'listen': (el) => el.addEventListener('click', toggleListen),
  };
  for (const el of document.querySelectorAll('[data-action]')) {
    const action = el.dataset.action;
    if (!(action in ACTIONS)) {
      console.error(`index.html: the companion takes no action "${action}"`);
    } else if (controls[action]) {
      controls[action](el);
    } else if (el.tagName === 'SELECT') {
      el.addEventListener('change', () => send(`${action} ${el.value}`));
    } else {
      el.addEventListener('click', () => {
        if (el.dataset.confirm) confirmThen(el.dataset.confirm, action);
        else send(action);
      });
    }
  }

  $('volume').addEventListener('input', (e) => monitor.volume(Number(e.target.value)));
  setInterval(() => setText($('browser-clock'), new Date().toLocaleString()), 1000);
  setText($('browser-clock'), new Date().toLocaleString());

  connect();
  fetchTakes(false);
})();
