'use strict';
(() => {
  const data = JSON.parse(document.getElementById('page-data').textContent);
  const allow = document.getElementById('allow');
  const deny = document.getElementById('deny');
  const message = document.getElementById('message');
  const opener = window.opener;

  // How long the page must have been visible and focused, without a break,
  // before Allow takes a click: a click meant for another window that this
  // one just replaced cannot land on it.
  const SteadyMs = 500;
  // How long the opener has to answer the hello before the page says that
  // the request did not come from the site it names.
  const ProofMs = 3000;

  let proven = false;
  let steadySince = null;
  let busy = false;

  const say = (text) => { message.textContent = text; };
  const steady = () => steadySince !== null && performance.now() - steadySince >= SteadyMs;
  const update = () => { allow.disabled = data.blocked !== '' || !proven || !steady() || busy; };

  // Restarted by every loss of visibility or focus.
  const watch = () => {
    if (document.visibilityState === 'visible' && document.hasFocus()) {
      if (steadySince === null) steadySince = performance.now();
    } else {
      steadySince = null;
    }
    update();
  };
  for (const [target, type] of [[document, 'visibilitychange'], [window, 'focus'], [window, 'blur']])
    target.addEventListener(type, watch);
  setInterval(watch, 100);
  watch();

  const nonce = Array.from(crypto.getRandomValues(new Uint8Array(16)),
                           (b) => b.toString(16).padStart(2, '0')).join('');

  if (data.blocked !== '') {
    say(data.blocked);
  } else if (!opener) {
    say('This page works only when the site that asks for your fonts opens it.');
  } else {
    window.addEventListener('message', (event) => {
      if (event.source !== window.opener || event.origin !== data.origin) return;
      const answer = event.data;
      if (!answer || answer.type !== 'fontbridge-pair-hello' || answer.nonce !== nonce) return;
      if (!proven) say('');
      proven = true;
      update();
    });
    setTimeout(() => { if (!proven) say('This request did not come from ' + data.origin + '.'); }, ProofMs);
    opener.postMessage({ type: 'fontbridge-pair-hello', nonce }, data.origin);
  }

  const send = (path) => fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ origin: data.origin, token: data.token }),
  });

  // The token is good for one request, so a second click sends nothing.
  const once = async (path, done) => {
    busy = true;
    update();
    deny.disabled = true;
    try {
      const reply = await send(path);
      if (reply.ok) return done(reply);
      say((await reply.text()).trim() || 'The request was refused (' + reply.status + ').');
    } catch (err) {
      say('fontbridge could not be reached: ' + err.message);
    }
  };

  allow.addEventListener('click', () => {
    if (allow.disabled || !proven || !steady()) return;
    once('/pair/grant', async (reply) => {
      const granted = await reply.json();
      if (window.opener)
        window.opener.postMessage({ type: 'fontbridge-pair', key: granted.Key, port: granted.Port,
                                    version: granted.Version }, data.origin);
      window.close();
    });
  });

  deny.addEventListener('click', () => {
    if (busy) return;
    once('/pair/deny', () => {
      if (window.opener) window.opener.postMessage({ type: 'fontbridge-pair', denied: true }, data.origin);
      window.close();
    });
  });
})();
