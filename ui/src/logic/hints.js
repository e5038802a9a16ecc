// The German hints of the forms' own rules (required, number ranges, minimum
// lengths, patterns). The web view shows its own hint for each broken rule,
// and some of WebKitGTK's are English; the page gives each rule its text
// instead. No DOM access here.

function rangeText(min, max) {
  if (min !== '' && max !== '') return `Bitte eine ganze Zahl von ${min} bis ${max} eintragen.`;
  if (min !== '') return `Bitte eine ganze Zahl ab ${min} eintragen.`;
  if (max !== '') return `Bitte eine ganze Zahl bis ${max} eintragen.`;
  return 'Bitte eine ganze Zahl eintragen.';
}

// The hint for a field's broken rule, or the empty text when `validity`
// (a ValidityState, or an object with its flags) names none but a custom
// one. `field`: type, min, max and minLength as the element has them.
export function hintFor(validity, field) {
  const type = field.type ?? 'text';
  const min = String(field.min ?? '');
  const max = String(field.max ?? '');
  if (validity.valueMissing) return 'Bitte dieses Feld ausfüllen.';
  if (validity.badInput || validity.rangeUnderflow || validity.rangeOverflow || validity.stepMismatch) {
    return rangeText(min, max);
  }
  if (validity.tooShort) {
    const length = field.minLength;
    if (type === 'password') return `Das Passwort muss mindestens ${length} Zeichen lang sein.`;
    return `Bitte mindestens ${length} Zeichen eintragen.`;
  }
  if (validity.tooLong) return `Bitte höchstens ${field.maxLength} Zeichen eintragen.`;
  if (validity.patternMismatch || validity.typeMismatch) return 'Bitte die Eingabe im verlangten Format eintragen.';
  return '';
}
