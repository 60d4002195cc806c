// Drops of files from the desktop onto the page, heard the same way by both files backends.

// Page drag listeners for drags that carry files: one "entrar" per drag whatever the nesting,
// "mover", "sair" and "soltar". `soltar(e)` turns the drop into the event's own fields.
export function ouvirArrastos(emitir, soltar) {
  let profundidade = 0;
  const temArquivos = (e) => [...(e.dataTransfer?.types ?? [])].includes('Files');
  const entrar = (e) => {
    if (!temArquivos(e)) return;
    e.preventDefault();
    profundidade += 1;
    if (profundidade === 1) emitir({ tipo: 'entrar', quantidade: e.dataTransfer.items?.length || 1, x: e.clientX, y: e.clientY });
  };
  const mover = (e) => {
    if (!temArquivos(e)) return;
    e.preventDefault();
    emitir({ tipo: 'mover', x: e.clientX, y: e.clientY });
  };
  const sair = (e) => {
    if (!temArquivos(e)) return;
    profundidade = Math.max(0, profundidade - 1);
    if (profundidade === 0) emitir({ tipo: 'sair' });
  };
  const largar = (e) => {
    if (!temArquivos(e)) return;
    e.preventDefault();
    profundidade = 0;
    emitir({ tipo: 'soltar', x: e.clientX, y: e.clientY, ...soltar([...(e.dataTransfer.files ?? [])]) });
  };
  window.addEventListener('dragenter', entrar);
  window.addEventListener('dragover', mover);
  window.addEventListener('dragleave', sair);
  window.addEventListener('drop', largar);
  return () => {
    window.removeEventListener('dragenter', entrar);
    window.removeEventListener('dragover', mover);
    window.removeEventListener('dragleave', sair);
    window.removeEventListener('drop', largar);
  };
}
