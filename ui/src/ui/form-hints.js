// Every form of the page shows its rules' hints in German (logic/hints.js).
// A field that breaks a rule gets its text as a custom validity when the web
// view reports it (the "invalid" event, before the hint shows); the text goes
// as soon as the field is edited or its form is reset, so the field's own
// rules decide again at the next submit.
import { hintFor } from '../logic/hints.js';

function clear(element) {
  if (typeof element.setCustomValidity === 'function') element.setCustomValidity('');
}

export function wireFormHints(root = document) {
  for (const form of root.querySelectorAll('form')) {
    // "invalid" does not bubble; the form sees it while capturing.
    form.addEventListener(
      'invalid',
      (event) => {
        const field = event.target;
        clear(field);
        field.setCustomValidity(hintFor(field.validity, field));
      },
      true,
    );
    form.addEventListener('input', (event) => clear(event.target), true);
    form.addEventListener('change', (event) => clear(event.target), true);
    form.addEventListener('reset', () => {
      for (const element of form.elements) clear(element);
    });
  }
}
