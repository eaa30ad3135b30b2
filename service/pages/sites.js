'use strict';
(() => {
  const data = JSON.parse(document.getElementById('page-data').textContent);
  const message = document.getElementById('message');
  let busy = false;

  // The page's token is good for one request: after a removal the page
  // loads again, with a fresh one.
  for (const button of document.querySelectorAll('button.remove')) {
    button.addEventListener('click', async () => {
      if (busy) return;
      busy = true;
      for (const other of document.querySelectorAll('button.remove')) other.disabled = true;
      const origin = button.closest('li').dataset.origin;
      try {
        const reply = await fetch('/pair/remove', {
          method: 'POST',
          headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
          body: new URLSearchParams({ origin, token: data.token }),
        });
        if (reply.ok) return location.reload();
        message.textContent = (await reply.text()).trim() || 'The request was refused (' + reply.status + ').';
      } catch (err) {
        message.textContent = 'fontbridge could not be reached: ' + err.message;
      }
    });
  }
})();
