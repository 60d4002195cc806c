// The address book's dialogs: add or edit an entry, rename a group, dissolve a group, delete an
// entry. Each is made for one use; lists come back with the backend's `agenda` event, except
// where a group operation answers with the new list (handed to `aoLista`).
import { h, novoId, substituir } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { botaoOcupado, caixaAlerta, erroCampo } from '../kit/formularios.js';
import { ModalDialog } from '../kit/modal.js';
import { Toast } from '../kit/toast.js';
import { agruparId, agruparIdProsa, analisarId, nomeSeguro, t } from '../textos.js';
import { normalizarErro, textoErro } from './comum.js';
import {
  LIMITE_GRUPO, LIMITE_NOME, agrupar, chaveGrupo, imagemContato, nomesDeGrupos, verificarGrupo, verificarNome,
} from './agenda_lista.js';

const LIMITE_GRUPOS = 100;
const LIMITE_CONTATOS = 500;

export const nomeDoContato = (c) => nomeSeguro(c?.nome) || agruparIdProsa(c?.deviceId);

// A text field with its label, help line and, when `max` is given, a "n de max" counter.
function campoTexto({ rotulo, max, ajuda, placeholder, inputmode, lista, contador = true }) {
  const id = novoId('campo');
  const idAjuda = novoId('ajuda');
  const entrada = h('input', {
    id, class: 'entrada', type: 'text', maxlength: String(max), placeholder, inputmode, autocomplete: 'off', spellcheck: 'false',
    'aria-describedby': idAjuda, list: lista,
  });
  const ajudaEl = h('p', { class: 'campo-ajuda', id: idAjuda, 'aria-live': 'polite' });
  const conta = contador ? h('span', { class: 'campo-contador', 'aria-hidden': 'true' }) : null;
  const campo = h('div', { class: 'campo' },
    h('div', { class: 'campo-cabecalho' }, h('label', { class: 'campo-label', for: id }, rotulo), conta),
    entrada, h('div', { class: 'campo-rodape' }, ajudaEl));
  const contar = () => {
    if (conta) conta.textContent = t('conta.contato.contador', { n: [...entrada.value].length, max });
  };
  entrada.addEventListener('input', contar);
  const c = {
    campo, entrada, ajudaEl, contar,
    erro: (texto) => erroCampo(entrada, ajudaEl, texto, ajuda),
    limpar: () => erroCampo(entrada, ajudaEl, null, ajuda),
  };
  c.limpar();
  contar();
  return c;
}

// Keeps the caret after the same number of digits while the ID is regrouped.
function reagruparId(entrada) {
  const antes = entrada.value.slice(0, entrada.selectionStart ?? entrada.value.length).replace(/\D/g, '').length;
  const novo = agruparId(entrada.value);
  if (novo === entrada.value) return;
  entrada.value = novo;
  let pos = 0;
  let vistos = 0;
  while (pos < novo.length && vistos < antes) {
    if (/\d/.test(novo[pos])) vistos += 1;
    pos += 1;
  }
  entrada.setSelectionRange(pos, pos);
}

function alertaErro(tituloChave, erro) {
  return caixaAlerta('danger', erro.codigo === 'sem_conexao' ? 'wifiOff' : 'alerta', t(tituloChave), textoErro(erro));
}

// The add (no `contato`) or edit dialog. `agenda`: the current address book, for the group
// suggestions and the duplicate check; `aoSalvar`: gets the saved entry.
export function abrirDialogoContato(backend, { contato = null, deviceId = null, nome = '', agenda = [], aoSalvar } = {}) {
  const editando = !!contato;
  const lista = Array.isArray(agenda) ? agenda : [];
  const modal = new ModalDialog({
    titulo: editando ? t('conta.contato.tituloEditar', { nome: nomeDoContato(contato) }) : t('conta.contato.tituloNovo'),
    eyebrow: t('conta.contato.eyebrow'),
    icone: editando ? 'lapis' : 'salvarAgenda',
    classe: 'modal-contato',
    fecharRotulo: t('conta.contato.cancelar'),
    aoEsc: () => fechar(),
  });
  const avisos = h('div', { class: 'conta-avisos', role: 'status', hidden: true });
  const idLista = novoId('grupos');
  const sugestoes = h('datalist', { id: idLista }, nomesDeGrupos(lista).map((g) => h('option', { value: g })));
  const campoId = campoTexto({
    rotulo: t('conta.contato.id'), max: 13, placeholder: '000 000 000', inputmode: 'numeric', contador: false,
    ajuda: t(editando ? 'conta.contato.idFixo' : 'conta.contato.idAjuda'),
  });
  campoId.entrada.required = true;
  campoId.entrada.classList.add('entrada-id');
  const campoNome = campoTexto({
    rotulo: t('conta.contato.nome'), max: LIMITE_NOME, placeholder: t('conta.contato.nomePlaceholder'), ajuda: t('conta.contato.nomeAjuda'),
  });
  const campoGrupo = campoTexto({
    rotulo: t('conta.contato.grupo'), max: LIMITE_GRUPO, placeholder: t('conta.contato.grupoPlaceholder'),
    ajuda: t('conta.contato.grupoAjuda'), lista: idLista,
  });
  if (editando) {
    campoId.entrada.value = agruparId(contato.deviceId);
    campoId.entrada.disabled = true;
    campoNome.entrada.value = String(contato.nome ?? '');
    campoGrupo.entrada.value = typeof contato.grupo === 'string' ? contato.grupo : '';
  } else {
    if (deviceId) campoId.entrada.value = agruparId(deviceId);
    campoNome.entrada.value = [...String(nome ?? '')].slice(0, LIMITE_NOME).join('');
  }
  campoNome.contar();
  campoGrupo.contar();
  campoId.entrada.addEventListener('input', () => {
    reagruparId(campoId.entrada);
    campoId.limpar();
  });
  campoNome.entrada.addEventListener('input', () => campoNome.limpar());
  campoGrupo.entrada.addEventListener('input', () => campoGrupo.limpar());

  const cancelar = h('button', { type: 'button', class: 'btn btn-secondary', onclick: () => fechar() }, t('conta.contato.cancelar'));
  const salvar = h('button', { type: 'submit', class: 'btn btn-primary', form: novoId('form') }, icone('check'), t('conta.contato.salvar'));
  const form = h('form', { id: salvar.getAttribute('form'), class: 'conta-contato-form', novalidate: true,
    onsubmit: (e) => { e.preventDefault(); enviar(); } },
  avisos, campoId.campo, campoNome.campo, campoGrupo.campo, sugestoes);
  modal.corpo.append(form);
  modal.rodape.append(cancelar, salvar);
  let ocupado = false;

  function fechar() {
    if (ocupado) return;
    modal.fechar();
  }

  function aviso(el) {
    substituir(avisos, el);
    avisos.hidden = !el;
  }

  async function enviar() {
    if (ocupado) return;
    aviso(null);
    let id = contato?.deviceId;
    if (!editando) {
      const r = analisarId(campoId.entrada.value);
      if (r.erro) {
        campoId.erro(t(r.erro === 'zero' ? 'inicio.parceiroId.erroZero' : 'inicio.parceiroId.erroTamanho'));
        campoId.entrada.focus();
        return;
      }
      id = r.ok;
      const existente = lista.find((c) => c.deviceId === id);
      if (existente) {
        campoId.erro(t('conta.contato.jaExiste', { nome: nomeDoContato(existente) }));
        campoId.entrada.focus();
        return;
      }
    }
    const n = verificarNome(campoNome.entrada.value);
    const g = verificarGrupo(campoGrupo.entrada.value);
    if (n.erro) campoNome.erro(n.erro);
    if (g.erro) campoGrupo.erro(g.erro);
    if (n.erro || g.erro) {
      (n.erro ? campoNome : campoGrupo).entrada.focus();
      return;
    }
    ocupado = true;
    const restaurar = botaoOcupado(salvar, t('conta.contato.salvando'));
    cancelar.disabled = true;
    try {
      let salvo;
      if (editando) {
        const antes = typeof contato.grupo === 'string' ? contato.grupo : null;
        salvo = g.ok !== antes
          ? await backend.renomearContato(id, n.ok, { grupo: g.ok })
          : await backend.renomearContato(id, n.ok);
      } else {
        salvo = await backend.adicionarContato(id, n.ok, g.ok);
      }
      ocupado = false;
      modal.fechar();
      if (editando) Toast('success', t('conta.contato.salvo'));
      else Toast('success', t('conta.contato.adicionado', { nome: nomeSeguro(salvo?.nome) || n.ok }));
      aoSalvar?.(salvo);
    } catch (e) {
      ocupado = false;
      const erro = normalizarErro(e);
      if (!modal.aberto) return;
      restaurar();
      cancelar.disabled = false;
      switch (erro.codigo) {
        case 'contact_exists': {
          const existente = lista.find((c) => c.deviceId === id);
          campoId.erro(existente ? t('conta.contato.jaExiste', { nome: nomeDoContato(existente) }) : t('conta.contato.jaExisteSemNome'));
          if (!editando) campoId.entrada.focus();
          break;
        }
        case 'contact_limit':
          aviso(caixaAlerta('danger', 'alerta', t('conta.contato.cheiaTitulo'), t('conta.contato.cheia', { max: LIMITE_CONTATOS })));
          break;
        case 'group_limit':
          campoGrupo.erro(t('conta.agenda.grupo.limite', { max: LIMITE_GRUPOS }));
          campoGrupo.entrada.focus();
          break;
        case 'invalid_request':
          campoNome.erro(t('conta.contato.nomeInvalido'));
          campoNome.entrada.focus();
          break;
        case 'not_found':
          aviso(caixaAlerta('danger', 'alerta', t('conta.contato.erroTitulo'), t('conta.contato.naoEncontrado')));
          break;
        default:
          aviso(alertaErro('conta.contato.erroTitulo', erro));
      }
    }
  }

  const foco = editando || deviceId ? campoNome.entrada : campoId.entrada;
  modal.abrir(foco);
  if (editando) campoNome.entrada.select();
  return { modal, campoId, campoNome, campoGrupo, enviar };
}

// Delete an entry: an alert dialog; the list comes with the `agenda` event.
export function confirmarExcluir(backend, contato) {
  const nome = nomeDoContato(contato);
  const modal = new ModalDialog({
    titulo: t('conta.contatoExcluir.titulo', { nome }), eyebrow: t('conta.contatoExcluir.eyebrow'), icone: 'lixeira',
    classe: 'modal-contato-excluir', papel: 'alertdialog', aoEsc: () => fechar(),
  });
  let ocupado = false;
  const fechar = () => {
    if (!ocupado) modal.fechar();
  };
  const cancelar = h('button', { type: 'button', class: 'btn btn-secondary', onclick: fechar }, t('conta.contatoExcluir.cancelar'));
  const confirmar = h('button', { type: 'button', class: 'btn btn-destructive', onclick: async () => {
    ocupado = true;
    const restaurar = botaoOcupado(confirmar, t('conta.contatoExcluir.confirmar'));
    cancelar.disabled = true;
    try {
      await backend.excluirContato(contato.deviceId);
      ocupado = false;
      modal.fechar();
      Toast('success', t('conta.contatoExcluir.ok', { nome }));
    } catch (e) {
      ocupado = false;
      restaurar();
      cancelar.disabled = false;
      Toast('error', t('conta.contatoExcluir.falhou', { nome }), textoErro(e));
    }
  } }, icone('lixeira'), t('conta.contatoExcluir.confirmar'));
  modal.corpo.append(
    h('p', {}, t('conta.contatoExcluir.texto', { nome })),
    h('div', { class: 'conta-resumo' }, imagemContato(contato, 'sm'),
      h('div', { class: 'conta-resumo-textos' },
        h('p', { class: 'conta-resumo-nome', title: nome }, nome),
        h('p', { class: 'conta-resumo-id' }, agruparIdProsa(contato.deviceId)))));
  modal.rodape.append(cancelar, confirmar);
  modal.abrir(cancelar);
  return modal;
}

// What a group operation does with the service's answers; `aoNaoExiste` reloads the list.
function tratarNaoExiste(modal, aoNaoExiste) {
  modal.fechar();
  Toast('error', t('conta.agenda.grupo.naoExiste'), t('conta.agenda.grupo.naoExisteTexto'));
  aoNaoExiste?.();
}

// Rename a group. `grupo`: {chave, nome}; `lista`: the current address book.
// `aoRenomear(lista, novaChave, nomeMostrado)` takes the answer.
export function abrirRenomearGrupo(backend, { grupo, lista, aoRenomear, aoNaoExiste }) {
  const modal = new ModalDialog({
    titulo: t('conta.agenda.grupo.renomearTitulo', { nome: nomeSeguro(grupo.nome) }), eyebrow: t('conta.agenda.grupo.renomearEyebrow'),
    icone: 'lapis', classe: 'modal-contato', fecharRotulo: t('conta.contato.cancelar'), aoEsc: () => fechar(),
  });
  const avisos = h('div', { class: 'conta-avisos', hidden: true });
  const campo = campoTexto({ rotulo: t('conta.agenda.grupo.nome'), max: LIMITE_GRUPO, ajuda: t('conta.agenda.grupo.nomeAjuda') });
  campo.entrada.value = grupo.nome;
  campo.contar();
  const outros = agrupar(lista).filter((g) => g.chave && g.chave !== grupo.chave);
  campo.entrada.addEventListener('input', () => {
    const v = verificarGrupo(campo.entrada.value);
    const chave = v.ok ? chaveGrupo(v.ok) : '';
    const alvo = chave && chave !== grupo.chave ? outros.find((g) => g.chave === chave) : null;
    if (alvo) {
      erroCampo(campo.entrada, campo.ajudaEl, null);
      substituir(campo.ajudaEl, icone('info', { tamanho: 14 }), t('conta.agenda.grupo.junta', { nome: nomeSeguro(alvo.nome) }));
    } else {
      campo.limpar();
    }
  });
  let ocupado = false;
  const fechar = () => {
    if (!ocupado) modal.fechar();
  };
  const cancelar = h('button', { type: 'button', class: 'btn btn-secondary', onclick: fechar }, t('conta.contato.cancelar'));
  const idForm = novoId('form');
  const salvar = h('button', { type: 'submit', class: 'btn btn-primary', form: idForm }, icone('check'), t('conta.agenda.grupo.renomearSalvar'));
  const enviar = async () => {
    if (ocupado) return;
    substituir(avisos);
    avisos.hidden = true;
    const v = verificarGrupo(campo.entrada.value);
    const erro = v.erro ?? (v.ok === null ? t('conta.agenda.grupo.nomeVazio') : null);
    if (erro) {
      campo.erro(erro);
      campo.entrada.focus();
      return;
    }
    if (v.ok === grupo.nome) {
      modal.fechar();
      return;
    }
    ocupado = true;
    const restaurar = botaoOcupado(salvar, t('conta.contato.salvando'));
    cancelar.disabled = true;
    try {
      const nova = await backend.renomearGrupo(grupo.nome, v.ok);
      ocupado = false;
      modal.fechar();
      const chave = chaveGrupo(v.ok);
      const mostrado = agrupar(Array.isArray(nova) ? nova : []).find((g) => g.chave === chave)?.nome ?? v.ok;
      aoRenomear?.(nova, chave);
      Toast('success', t('conta.agenda.grupo.renomeado', { nome: nomeSeguro(mostrado) }));
    } catch (e) {
      ocupado = false;
      const falha = normalizarErro(e);
      if (falha.codigo === 'not_found') {
        tratarNaoExiste(modal, aoNaoExiste);
        return;
      }
      restaurar();
      cancelar.disabled = false;
      if (falha.codigo === 'group_limit') campo.erro(t('conta.agenda.grupo.limite', { max: LIMITE_GRUPOS }));
      else if (falha.codigo === 'invalid_request') campo.erro(t('conta.contato.grupoInvalido'));
      else {
        substituir(avisos, alertaErro('conta.agenda.grupo.erroTitulo', falha));
        avisos.hidden = false;
      }
    }
  };
  modal.corpo.append(h('form', { id: idForm, novalidate: true, onsubmit: (e) => { e.preventDefault(); enviar(); } }, avisos, campo.campo));
  modal.rodape.append(cancelar, salvar);
  modal.abrir(campo.entrada);
  campo.entrada.select();
  return { modal, campo, enviar };
}

// Dissolve a group: its entries stay in the address book without a group.
export function confirmarDesfazerGrupo(backend, { grupo, membros, aoDesfazer, aoNaoExiste }) {
  const nome = nomeSeguro(grupo.nome);
  const modal = new ModalDialog({
    titulo: t('conta.agenda.grupo.desfazerTitulo', { nome }), eyebrow: t('conta.agenda.grupo.desfazerEyebrow'), icone: 'pasta',
    classe: 'modal-grupo-desfazer', papel: 'alertdialog', aoEsc: () => fechar(),
  });
  let ocupado = false;
  const fechar = () => {
    if (!ocupado) modal.fechar();
  };
  const cancelar = h('button', { type: 'button', class: 'btn btn-secondary', onclick: fechar }, t('conta.agenda.grupo.desfazerCancelar'));
  const confirmar = h('button', { type: 'button', class: 'btn btn-destructive', onclick: async () => {
    ocupado = true;
    const restaurar = botaoOcupado(confirmar, t('conta.agenda.grupo.desfazerConfirmar'));
    cancelar.disabled = true;
    try {
      const nova = await backend.desfazerGrupo(grupo.nome);
      ocupado = false;
      modal.fechar();
      aoDesfazer?.(nova);
      Toast('success', t('conta.agenda.grupo.desfeito', { nome }));
    } catch (e) {
      ocupado = false;
      const falha = normalizarErro(e);
      if (falha.codigo === 'not_found') {
        tratarNaoExiste(modal, aoNaoExiste);
        return;
      }
      restaurar();
      cancelar.disabled = false;
      Toast('error', t('conta.agenda.grupo.desfazerFalhou', { nome }), textoErro(falha));
    }
  } }, t('conta.agenda.grupo.desfazerConfirmar'));
  modal.corpo.append(h('p', {}, membros === 1 ? t('conta.agenda.grupo.desfazerTexto1') : t('conta.agenda.grupo.desfazerTextoN', { n: membros })));
  modal.rodape.append(cancelar, confirmar);
  modal.abrir(cancelar);
  return modal;
}
